# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/board
# Build directory: /work/wt/cardfail/board
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/cardfail/board/dr_board_tests[1]_include.cmake")
subdirs("testing")
