
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/sensors/fuzz/nmea_fuzz.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/fuzz/nmea_fuzz.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/fuzz/nmea_fuzz.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/fuzz/ubx_fuzz.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/fuzz/ubx_fuzz.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/fuzz/ubx_fuzz.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/tests/gps_filter_test.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/gps_filter_test.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/gps_filter_test.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/tests/gps_thread_test.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/gps_thread_test.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/gps_thread_test.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/tests/gsnr_rebuild_test.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/gsnr_rebuild_test.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/gsnr_rebuild_test.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/tests/gsnr_trigger_test.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/gsnr_trigger_test.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/gsnr_trigger_test.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/tests/gyro_test.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/gyro_test.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/gyro_test.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/tests/motion_device_test.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/motion_device_test.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/motion_device_test.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/tests/nmea_test.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/nmea_test.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/nmea_test.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/tests/sensor_fuzz_replay_test.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/sensor_fuzz_replay_test.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/sensor_fuzz_replay_test.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/tests/ubx_test.cpp" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/ubx_test.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors_tests.dir/tests/ubx_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/sensors/CMakeFiles/dr_sensors.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/events/CMakeFiles/dr_events.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/testing/CMakeFiles/dr_testing.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/media/CMakeFiles/dr_media.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/pipeline/CMakeFiles/dr_pipeline.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
