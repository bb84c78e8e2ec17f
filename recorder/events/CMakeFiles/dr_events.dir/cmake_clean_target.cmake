file(REMOVE_RECURSE
  "libdr_events.a"
)
