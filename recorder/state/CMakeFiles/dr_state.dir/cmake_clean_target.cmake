file(REMOVE_RECURSE
  "libdr_state.a"
)
