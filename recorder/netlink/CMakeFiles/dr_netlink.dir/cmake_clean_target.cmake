file(REMOVE_RECURSE
  "libdr_netlink.a"
)
