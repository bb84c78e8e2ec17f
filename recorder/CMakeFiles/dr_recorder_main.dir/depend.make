# Empty dependencies file for dr_recorder_main.
# This may be replaced when dependencies are built.
