# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/recorder/state
# Build directory: /work/wt/cardfail/recorder/state
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/cardfail/recorder/state/dr_state_tests[1]_include.cmake")
