# Empty dependencies file for dr_media.
# This may be replaced when dependencies are built.
