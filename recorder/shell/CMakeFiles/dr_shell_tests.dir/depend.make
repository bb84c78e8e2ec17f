# Empty dependencies file for dr_shell_tests.
# This may be replaced when dependencies are built.
