# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/recorder/shell
# Build directory: /work/wt/cardfail/recorder/shell
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/cardfail/recorder/shell/dr_shell_tests[1]_include.cmake")
