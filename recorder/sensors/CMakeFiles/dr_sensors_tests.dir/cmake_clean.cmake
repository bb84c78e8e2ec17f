file(REMOVE_RECURSE
  "CMakeFiles/dr_sensors_tests.dir/fuzz/nmea_fuzz.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/fuzz/nmea_fuzz.cpp.o.d"
  "CMakeFiles/dr_sensors_tests.dir/fuzz/ubx_fuzz.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/fuzz/ubx_fuzz.cpp.o.d"
  "CMakeFiles/dr_sensors_tests.dir/tests/gps_filter_test.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/tests/gps_filter_test.cpp.o.d"
  "CMakeFiles/dr_sensors_tests.dir/tests/gps_thread_test.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/tests/gps_thread_test.cpp.o.d"
  "CMakeFiles/dr_sensors_tests.dir/tests/gsnr_rebuild_test.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/tests/gsnr_rebuild_test.cpp.o.d"
  "CMakeFiles/dr_sensors_tests.dir/tests/gsnr_trigger_test.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/tests/gsnr_trigger_test.cpp.o.d"
  "CMakeFiles/dr_sensors_tests.dir/tests/gyro_test.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/tests/gyro_test.cpp.o.d"
  "CMakeFiles/dr_sensors_tests.dir/tests/motion_device_test.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/tests/motion_device_test.cpp.o.d"
  "CMakeFiles/dr_sensors_tests.dir/tests/nmea_test.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/tests/nmea_test.cpp.o.d"
  "CMakeFiles/dr_sensors_tests.dir/tests/sensor_fuzz_replay_test.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/tests/sensor_fuzz_replay_test.cpp.o.d"
  "CMakeFiles/dr_sensors_tests.dir/tests/ubx_test.cpp.o"
  "CMakeFiles/dr_sensors_tests.dir/tests/ubx_test.cpp.o.d"
  "dr_sensors_tests"
  "dr_sensors_tests.pdb"
  "dr_sensors_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_sensors_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
