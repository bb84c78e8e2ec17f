
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/events/tests/alarm_release_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/alarm_release_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/alarm_release_test.cpp.o.d"
  "/work/wt/cardfail/recorder/events/tests/clock_step_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/clock_step_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/clock_step_test.cpp.o.d"
  "/work/wt/cardfail/recorder/events/tests/event_net_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/event_net_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/event_net_test.cpp.o.d"
  "/work/wt/cardfail/recorder/events/tests/event_status_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/event_status_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/event_status_test.cpp.o.d"
  "/work/wt/cardfail/recorder/events/tests/event_thread_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/event_thread_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/event_thread_test.cpp.o.d"
  "/work/wt/cardfail/recorder/events/tests/gsnr_process_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/gsnr_process_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/gsnr_process_test.cpp.o.d"
  "/work/wt/cardfail/recorder/events/tests/gsnr_processors_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/gsnr_processors_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/gsnr_processors_test.cpp.o.d"
  "/work/wt/cardfail/recorder/events/tests/gsnr_window_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/gsnr_window_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/gsnr_window_test.cpp.o.d"
  "/work/wt/cardfail/recorder/events/tests/mount_angle_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/mount_angle_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/mount_angle_test.cpp.o.d"
  "/work/wt/cardfail/recorder/events/tests/overspeed_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/overspeed_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/overspeed_test.cpp.o.d"
  "/work/wt/cardfail/recorder/events/tests/temperature_test.cpp" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/temperature_test.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events_tests.dir/tests/temperature_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/events/CMakeFiles/dr_events.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/testing/CMakeFiles/dr_testing.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/sensors/CMakeFiles/dr_sensors.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/media/CMakeFiles/dr_media.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/pipeline/CMakeFiles/dr_pipeline.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
