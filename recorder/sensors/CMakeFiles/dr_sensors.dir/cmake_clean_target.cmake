file(REMOVE_RECURSE
  "libdr_sensors.a"
)
