# Empty compiler generated dependencies file for dr_netlink.
# This may be replaced when dependencies are built.
