# Empty compiler generated dependencies file for dr_events.
# This may be replaced when dependencies are built.
