# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/recorder/storage
# Build directory: /work/wt/cardfail/recorder/storage
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/cardfail/recorder/storage/dr_storage_tests[1]_include.cmake")
