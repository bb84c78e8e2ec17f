# Empty dependencies file for net_peer.
# This may be replaced when dependencies are built.
