# Empty dependencies file for dr_shell.
# This may be replaced when dependencies are built.
