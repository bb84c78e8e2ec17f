file(REMOVE_RECURSE
  "libdr_media.a"
)
