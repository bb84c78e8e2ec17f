# Empty dependencies file for dr_media_tests.
# This may be replaced when dependencies are built.
