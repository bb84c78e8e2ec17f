# Empty dependencies file for dr_state_tests.
# This may be replaced when dependencies are built.
