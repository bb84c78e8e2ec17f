
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/state/fuzz/ini_fuzz.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/fuzz/ini_fuzz.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/fuzz/ini_fuzz.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/config_paths_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/config_paths_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/config_paths_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/default_config_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/default_config_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/default_config_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/encoder_config_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/encoder_config_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/encoder_config_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/file_utils_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/file_utils_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/file_utils_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/global_cur_data_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/global_cur_data_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/global_cur_data_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/global_status_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/global_status_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/global_status_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/global_system_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/global_system_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/global_system_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/identity_files_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/identity_files_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/identity_files_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/ini_file_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/ini_file_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/ini_file_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/ini_fuzz_replay_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/ini_fuzz_replay_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/ini_fuzz_replay_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/manual_time_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/manual_time_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/manual_time_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/model_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/model_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/model_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/rate_settings_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/rate_settings_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/rate_settings_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/setting_ini_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/setting_ini_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/setting_ini_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/settings_dump_helper.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/settings_dump_helper.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/settings_dump_helper.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/settings_groups_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/settings_groups_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/settings_groups_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/settings_reference_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/settings_reference_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/settings_reference_test.cpp.o.d"
  "/work/wt/cardfail/recorder/state/tests/settings_source_test.cpp" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/settings_source_test.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state_tests.dir/tests/settings_source_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/testing/CMakeFiles/dr_testing.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
