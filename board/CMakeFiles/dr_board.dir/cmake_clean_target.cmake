file(REMOVE_RECURSE
  "libdr_board.a"
)
