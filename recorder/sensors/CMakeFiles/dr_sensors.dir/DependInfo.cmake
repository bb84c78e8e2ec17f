
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/sensors/gps.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/gps.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/gps.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/gps_filter.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/gps_filter.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/gps_filter.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/gsensor.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/gsensor.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/gsensor.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/gsnr.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/gsnr.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/gsnr.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/gsnr_rebuild.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/gsnr_rebuild.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/gsnr_rebuild.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/gsnr_services.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/gsnr_services.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/gsnr_services.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/gsnr_trigger.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/gsnr_trigger.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/gsnr_trigger.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/gyro.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/gyro.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/gyro.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/gyrosensor.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/gyrosensor.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/gyrosensor.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/nmea.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/nmea.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/nmea.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/nmea_gps_info.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/nmea_gps_info.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/nmea_gps_info.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/nmea_probe.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/nmea_probe.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/nmea_probe.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/sensor_sleep.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/sensor_sleep.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/sensor_sleep.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/ubx.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/ubx.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/ubx.cpp.o.d"
  "/work/wt/cardfail/recorder/sensors/ubx_ack.cpp" "recorder/sensors/CMakeFiles/dr_sensors.dir/ubx_ack.cpp.o" "gcc" "recorder/sensors/CMakeFiles/dr_sensors.dir/ubx_ack.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
