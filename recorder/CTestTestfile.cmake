# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/recorder
# Build directory: /work/wt/cardfail/recorder
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("state")
subdirs("storage")
subdirs("runtime")
subdirs("shell")
subdirs("netlink")
subdirs("record")
subdirs("sensors")
subdirs("events")
subdirs("media")
