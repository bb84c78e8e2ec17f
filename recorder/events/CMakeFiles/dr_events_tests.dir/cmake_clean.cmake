file(REMOVE_RECURSE
  "CMakeFiles/dr_events_tests.dir/tests/alarm_release_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/alarm_release_test.cpp.o.d"
  "CMakeFiles/dr_events_tests.dir/tests/clock_step_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/clock_step_test.cpp.o.d"
  "CMakeFiles/dr_events_tests.dir/tests/event_net_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/event_net_test.cpp.o.d"
  "CMakeFiles/dr_events_tests.dir/tests/event_status_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/event_status_test.cpp.o.d"
  "CMakeFiles/dr_events_tests.dir/tests/event_thread_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/event_thread_test.cpp.o.d"
  "CMakeFiles/dr_events_tests.dir/tests/gsnr_process_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/gsnr_process_test.cpp.o.d"
  "CMakeFiles/dr_events_tests.dir/tests/gsnr_processors_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/gsnr_processors_test.cpp.o.d"
  "CMakeFiles/dr_events_tests.dir/tests/gsnr_window_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/gsnr_window_test.cpp.o.d"
  "CMakeFiles/dr_events_tests.dir/tests/mount_angle_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/mount_angle_test.cpp.o.d"
  "CMakeFiles/dr_events_tests.dir/tests/overspeed_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/overspeed_test.cpp.o.d"
  "CMakeFiles/dr_events_tests.dir/tests/temperature_test.cpp.o"
  "CMakeFiles/dr_events_tests.dir/tests/temperature_test.cpp.o.d"
  "dr_events_tests"
  "dr_events_tests.pdb"
  "dr_events_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_events_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
