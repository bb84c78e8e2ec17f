file(REMOVE_RECURSE
  "libdr_runtime.a"
)
