file(REMOVE_RECURSE
  "libdr_recorder_main.a"
)
