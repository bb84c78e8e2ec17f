# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/recorder/record
# Build directory: /work/wt/cardfail/recorder/record
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/cardfail/recorder/record/dr_record_tests[1]_include.cmake")
