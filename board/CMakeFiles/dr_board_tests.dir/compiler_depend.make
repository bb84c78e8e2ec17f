# Empty compiler generated dependencies file for dr_board_tests.
# This may be replaced when dependencies are built.
