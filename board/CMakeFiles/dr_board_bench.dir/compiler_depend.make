# Empty compiler generated dependencies file for dr_board_bench.
# This may be replaced when dependencies are built.
