file(REMOVE_RECURSE
  "libdr_storage.a"
)
