# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/recorder/events
# Build directory: /work/wt/cardfail/recorder/events
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/cardfail/recorder/events/dr_events_tests[1]_include.cmake")
