file(REMOVE_RECURSE
  "libdr_shell.a"
)
