# Empty compiler generated dependencies file for overwrite_soak.
# This may be replaced when dependencies are built.
