# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/recorder/media
# Build directory: /work/wt/cardfail/recorder/media
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/cardfail/recorder/media/dr_media_tests[1]_include.cmake")
