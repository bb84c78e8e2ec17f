
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/storage/tests/card_flag_owner_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/card_flag_owner_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/card_flag_owner_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/card_poweroff_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/card_poweroff_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/card_poweroff_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/card_switch_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/card_switch_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/card_switch_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/corrupt_flag_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/corrupt_flag_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/corrupt_flag_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/delete_thread_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/delete_thread_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/delete_thread_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/disk_check_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/disk_check_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/disk_check_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/drvfile_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/drvfile_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/drvfile_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/file_remove_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/file_remove_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/file_remove_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/format_power_cut_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/format_power_cut_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/format_power_cut_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/format_request_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/format_request_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/format_request_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/hour_marker_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/hour_marker_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/hour_marker_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/media_scan_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/media_scan_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/media_scan_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/overwrite_lists_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/overwrite_lists_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/overwrite_lists_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/overwrite_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/overwrite_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/overwrite_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/sd_format_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/sd_format_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/sd_format_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/sd_probe_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/sd_probe_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/sd_probe_test.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/tests/sd_roles_test.cpp" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/sd_roles_test.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage_tests.dir/tests/sd_roles_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/testing/CMakeFiles/dr_testing.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
