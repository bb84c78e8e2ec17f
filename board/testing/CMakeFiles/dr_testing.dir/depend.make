# Empty dependencies file for dr_testing.
# This may be replaced when dependencies are built.
