# Empty compiler generated dependencies file for dr_board.
# This may be replaced when dependencies are built.
