file(REMOVE_RECURSE
  "libdr_record.a"
)
