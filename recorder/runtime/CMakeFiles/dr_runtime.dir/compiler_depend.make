# Empty compiler generated dependencies file for dr_runtime.
# This may be replaced when dependencies are built.
