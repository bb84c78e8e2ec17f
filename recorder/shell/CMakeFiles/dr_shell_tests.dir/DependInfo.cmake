
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/shell/fuzz/micom_fuzz.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/fuzz/micom_fuzz.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/fuzz/micom_fuzz.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/adc_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/adc_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/adc_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/alarm_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/alarm_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/alarm_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/boot_mgr_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/boot_mgr_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/boot_mgr_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/button_thread_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/button_thread_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/button_thread_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/card_stall_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/card_stall_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/card_stall_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/crc_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/crc_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/crc_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/led_pattern_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/led_pattern_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/led_pattern_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/log_records_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/log_records_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/log_records_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/main_loop_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/main_loop_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/main_loop_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/micom_frame_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_frame_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_frame_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/micom_fuzz_replay_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_fuzz_replay_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_fuzz_replay_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/micom_link_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_link_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_link_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/micom_peer_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_peer_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_peer_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/micom_reconfigure_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_reconfigure_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_reconfigure_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/micom_request_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_request_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_request_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/micom_signal_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_signal_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/micom_signal_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/power_off_clock_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/power_off_clock_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/power_off_clock_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/power_off_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/power_off_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/power_off_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/rtc_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/rtc_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/rtc_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/serial_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/serial_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/serial_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/shutdown_queue_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/shutdown_queue_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/shutdown_queue_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/shutdown_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/shutdown_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/shutdown_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/startup_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/startup_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/startup_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/state_monitor_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/state_monitor_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/state_monitor_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/sys_log_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/sys_log_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/sys_log_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/thread_create_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/thread_create_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/thread_create_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/timer_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/timer_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/timer_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/version_print_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/version_print_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/version_print_test.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/tests/watchdog_test.cpp" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/watchdog_test.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell_tests.dir/tests/watchdog_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/shell/CMakeFiles/dr_shell.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/testing/CMakeFiles/dr_testing.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/CMakeFiles/dr_recorder_main.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/netlink/CMakeFiles/dr_netlink.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/events/CMakeFiles/dr_events.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/media/CMakeFiles/dr_media.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/pipeline/CMakeFiles/dr_pipeline.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/sensors/CMakeFiles/dr_sensors.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
