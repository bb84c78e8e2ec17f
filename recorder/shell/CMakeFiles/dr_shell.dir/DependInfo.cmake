
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/shell/alarm.cpp" "recorder/shell/CMakeFiles/dr_shell.dir/alarm.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell.dir/alarm.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/micom.cpp" "recorder/shell/CMakeFiles/dr_shell.dir/micom.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell.dir/micom.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/micom_protocol.cpp" "recorder/shell/CMakeFiles/dr_shell.dir/micom_protocol.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell.dir/micom_protocol.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/micom_signal.cpp" "recorder/shell/CMakeFiles/dr_shell.dir/micom_signal.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell.dir/micom_signal.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/power_off.cpp" "recorder/shell/CMakeFiles/dr_shell.dir/power_off.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell.dir/power_off.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/rtc.cpp" "recorder/shell/CMakeFiles/dr_shell.dir/rtc.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell.dir/rtc.cpp.o.d"
  "/work/wt/cardfail/recorder/shell/version.cpp" "recorder/shell/CMakeFiles/dr_shell.dir/version.cpp.o" "gcc" "recorder/shell/CMakeFiles/dr_shell.dir/version.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/netlink/CMakeFiles/dr_netlink.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
