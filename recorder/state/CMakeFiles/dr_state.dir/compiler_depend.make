# Empty compiler generated dependencies file for dr_state.
# This may be replaced when dependencies are built.
