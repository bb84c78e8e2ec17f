
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/runtime/adc.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/adc.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/adc.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/boot_mgr.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/boot_mgr.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/boot_mgr.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/crc.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/crc.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/crc.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/log_records.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/log_records.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/log_records.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/net_process.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/net_process.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/net_process.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/process_sem.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/process_sem.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/process_sem.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/serial.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/serial.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/serial.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/serial_env.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/serial_env.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/serial_env.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/signals.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/signals.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/signals.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/sys_log.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/sys_log.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/sys_log.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/thread_table.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/thread_table.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/thread_table.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/timer.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/timer.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/timer.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/version_print.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/version_print.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/version_print.cpp.o.d"
  "/work/wt/cardfail/recorder/runtime/watchdog.cpp" "recorder/runtime/CMakeFiles/dr_runtime.dir/watchdog.cpp.o" "gcc" "recorder/runtime/CMakeFiles/dr_runtime.dir/watchdog.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
