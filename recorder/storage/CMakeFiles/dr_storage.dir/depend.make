# Empty dependencies file for dr_storage.
# This may be replaced when dependencies are built.
