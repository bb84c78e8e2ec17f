
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/state/config_paths.cpp" "recorder/state/CMakeFiles/dr_state.dir/config_paths.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/config_paths.cpp.o.d"
  "/work/wt/cardfail/recorder/state/encoder_config.cpp" "recorder/state/CMakeFiles/dr_state.dir/encoder_config.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/encoder_config.cpp.o.d"
  "/work/wt/cardfail/recorder/state/global_cur_data.cpp" "recorder/state/CMakeFiles/dr_state.dir/global_cur_data.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/global_cur_data.cpp.o.d"
  "/work/wt/cardfail/recorder/state/global_data.cpp" "recorder/state/CMakeFiles/dr_state.dir/global_data.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/global_data.cpp.o.d"
  "/work/wt/cardfail/recorder/state/global_register.cpp" "recorder/state/CMakeFiles/dr_state.dir/global_register.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/global_register.cpp.o.d"
  "/work/wt/cardfail/recorder/state/global_status.cpp" "recorder/state/CMakeFiles/dr_state.dir/global_status.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/global_status.cpp.o.d"
  "/work/wt/cardfail/recorder/state/global_system.cpp" "recorder/state/CMakeFiles/dr_state.dir/global_system.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/global_system.cpp.o.d"
  "/work/wt/cardfail/recorder/state/identity_files.cpp" "recorder/state/CMakeFiles/dr_state.dir/identity_files.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/identity_files.cpp.o.d"
  "/work/wt/cardfail/recorder/state/ini_file.cpp" "recorder/state/CMakeFiles/dr_state.dir/ini_file.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/ini_file.cpp.o.d"
  "/work/wt/cardfail/recorder/state/manual_time.cpp" "recorder/state/CMakeFiles/dr_state.dir/manual_time.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/manual_time.cpp.o.d"
  "/work/wt/cardfail/recorder/state/model.cpp" "recorder/state/CMakeFiles/dr_state.dir/model.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/model.cpp.o.d"
  "/work/wt/cardfail/recorder/state/setting_ini.cpp" "recorder/state/CMakeFiles/dr_state.dir/setting_ini.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/setting_ini.cpp.o.d"
  "/work/wt/cardfail/recorder/state/settings_device.cpp" "recorder/state/CMakeFiles/dr_state.dir/settings_device.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/settings_device.cpp.o.d"
  "/work/wt/cardfail/recorder/state/settings_event.cpp" "recorder/state/CMakeFiles/dr_state.dir/settings_event.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/settings_event.cpp.o.d"
  "/work/wt/cardfail/recorder/state/settings_network.cpp" "recorder/state/CMakeFiles/dr_state.dir/settings_network.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/settings_network.cpp.o.d"
  "/work/wt/cardfail/recorder/state/settings_record.cpp" "recorder/state/CMakeFiles/dr_state.dir/settings_record.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/settings_record.cpp.o.d"
  "/work/wt/cardfail/recorder/state/settings_source.cpp" "recorder/state/CMakeFiles/dr_state.dir/settings_source.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/settings_source.cpp.o.d"
  "/work/wt/cardfail/recorder/state/settings_system.cpp" "recorder/state/CMakeFiles/dr_state.dir/settings_system.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/settings_system.cpp.o.d"
  "/work/wt/cardfail/recorder/state/state_services.cpp" "recorder/state/CMakeFiles/dr_state.dir/state_services.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/state_services.cpp.o.d"
  "/work/wt/cardfail/recorder/state/system_config.cpp" "recorder/state/CMakeFiles/dr_state.dir/system_config.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/system_config.cpp.o.d"
  "/work/wt/cardfail/recorder/state/vendor_rules.cpp" "recorder/state/CMakeFiles/dr_state.dir/vendor_rules.cpp.o" "gcc" "recorder/state/CMakeFiles/dr_state.dir/vendor_rules.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
