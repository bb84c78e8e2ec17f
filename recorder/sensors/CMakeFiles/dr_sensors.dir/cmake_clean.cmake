file(REMOVE_RECURSE
  "CMakeFiles/dr_sensors.dir/gps.cpp.o"
  "CMakeFiles/dr_sensors.dir/gps.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/gps_filter.cpp.o"
  "CMakeFiles/dr_sensors.dir/gps_filter.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/gsensor.cpp.o"
  "CMakeFiles/dr_sensors.dir/gsensor.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/gsnr.cpp.o"
  "CMakeFiles/dr_sensors.dir/gsnr.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/gsnr_rebuild.cpp.o"
  "CMakeFiles/dr_sensors.dir/gsnr_rebuild.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/gsnr_services.cpp.o"
  "CMakeFiles/dr_sensors.dir/gsnr_services.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/gsnr_trigger.cpp.o"
  "CMakeFiles/dr_sensors.dir/gsnr_trigger.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/gyro.cpp.o"
  "CMakeFiles/dr_sensors.dir/gyro.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/gyrosensor.cpp.o"
  "CMakeFiles/dr_sensors.dir/gyrosensor.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/nmea.cpp.o"
  "CMakeFiles/dr_sensors.dir/nmea.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/nmea_gps_info.cpp.o"
  "CMakeFiles/dr_sensors.dir/nmea_gps_info.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/nmea_probe.cpp.o"
  "CMakeFiles/dr_sensors.dir/nmea_probe.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/sensor_sleep.cpp.o"
  "CMakeFiles/dr_sensors.dir/sensor_sleep.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/ubx.cpp.o"
  "CMakeFiles/dr_sensors.dir/ubx.cpp.o.d"
  "CMakeFiles/dr_sensors.dir/ubx_ack.cpp.o"
  "CMakeFiles/dr_sensors.dir/ubx_ack.cpp.o.d"
  "libdr_sensors.a"
  "libdr_sensors.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_sensors.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
