file(REMOVE_RECURSE
  "libdr_testing.a"
)
