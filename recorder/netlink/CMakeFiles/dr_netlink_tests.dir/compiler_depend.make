# Empty compiler generated dependencies file for dr_netlink_tests.
# This may be replaced when dependencies are built.
