
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/shell/boot_phase.cpp" "recorder/CMakeFiles/dr_recorder_main.dir/shell/boot_phase.cpp.o" "gcc" "recorder/CMakeFiles/dr_recorder_main.dir/shell/boot_phase.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/button_thread.cpp" "recorder/CMakeFiles/dr_recorder_main.dir/shell/button_thread.cpp.o" "gcc" "recorder/CMakeFiles/dr_recorder_main.dir/shell/button_thread.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/force_unmount.cpp" "recorder/CMakeFiles/dr_recorder_main.dir/shell/force_unmount.cpp.o" "gcc" "recorder/CMakeFiles/dr_recorder_main.dir/shell/force_unmount.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/led_pattern.cpp" "recorder/CMakeFiles/dr_recorder_main.dir/shell/led_pattern.cpp.o" "gcc" "recorder/CMakeFiles/dr_recorder_main.dir/shell/led_pattern.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/main_loop.cpp" "recorder/CMakeFiles/dr_recorder_main.dir/shell/main_loop.cpp.o" "gcc" "recorder/CMakeFiles/dr_recorder_main.dir/shell/main_loop.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/shutdown.cpp" "recorder/CMakeFiles/dr_recorder_main.dir/shell/shutdown.cpp.o" "gcc" "recorder/CMakeFiles/dr_recorder_main.dir/shell/shutdown.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/startup.cpp" "recorder/CMakeFiles/dr_recorder_main.dir/shell/startup.cpp.o" "gcc" "recorder/CMakeFiles/dr_recorder_main.dir/shell/startup.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/state_monitor.cpp" "recorder/CMakeFiles/dr_recorder_main.dir/shell/state_monitor.cpp.o" "gcc" "recorder/CMakeFiles/dr_recorder_main.dir/shell/state_monitor.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/media/CMakeFiles/dr_media.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/events/CMakeFiles/dr_events.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/sensors/CMakeFiles/dr_sensors.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/shell/CMakeFiles/dr_shell.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/netlink/CMakeFiles/dr_netlink.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/pipeline/CMakeFiles/dr_pipeline.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
