
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/netlink/isdio_access.cpp" "recorder/netlink/CMakeFiles/dr_netlink.dir/isdio_access.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink.dir/isdio_access.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/net_3g.cpp" "recorder/netlink/CMakeFiles/dr_netlink.dir/net_3g.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink.dir/net_3g.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/net_cmd_api.cpp" "recorder/netlink/CMakeFiles/dr_netlink.dir/net_cmd_api.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink.dir/net_cmd_api.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/net_modem.cpp" "recorder/netlink/CMakeFiles/dr_netlink.dir/net_modem.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink.dir/net_modem.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/net_service.cpp" "recorder/netlink/CMakeFiles/dr_netlink.dir/net_service.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink.dir/net_service.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/vantile_access_point.cpp" "recorder/netlink/CMakeFiles/dr_netlink.dir/vantile_access_point.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink.dir/vantile_access_point.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/vantile_control_thread.cpp" "recorder/netlink/CMakeFiles/dr_netlink.dir/vantile_control_thread.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink.dir/vantile_control_thread.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/vantile_hand_over.cpp" "recorder/netlink/CMakeFiles/dr_netlink.dir/vantile_hand_over.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink.dir/vantile_hand_over.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
