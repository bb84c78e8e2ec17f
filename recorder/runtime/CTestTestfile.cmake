# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/recorder/runtime
# Build directory: /work/wt/cardfail/recorder/runtime
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
