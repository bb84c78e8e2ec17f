# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/recorder/netlink
# Build directory: /work/wt/cardfail/recorder/netlink
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/cardfail/recorder/netlink/dr_netlink_tests[1]_include.cmake")
