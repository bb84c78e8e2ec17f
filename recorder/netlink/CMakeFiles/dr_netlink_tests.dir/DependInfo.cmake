
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/netlink/tests/isdio_access_test.cpp" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/isdio_access_test.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/isdio_access_test.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/tests/net_3g_test.cpp" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/net_3g_test.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/net_3g_test.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/tests/net_cmd_api_test.cpp" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/net_cmd_api_test.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/net_cmd_api_test.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/tests/net_modem_test.cpp" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/net_modem_test.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/net_modem_test.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/tests/net_peer_link_test.cpp" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/net_peer_link_test.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/net_peer_link_test.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/tests/net_service_test.cpp" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/net_service_test.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/net_service_test.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/tests/wifisd_apword_test.cpp" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/wifisd_apword_test.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/wifisd_apword_test.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/tests/wifisd_control_test.cpp" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/wifisd_control_test.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/wifisd_control_test.cpp.o.d"
  "/work/wt/cardfail/recorder/netlink/tests/wifisd_handover_test.cpp" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/wifisd_handover_test.cpp.o" "gcc" "recorder/netlink/CMakeFiles/dr_netlink_tests.dir/tests/wifisd_handover_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/netlink/CMakeFiles/dr_netlink.dir/DependInfo.cmake"
  "/work/wt/cardfail/netlib/CMakeFiles/dr_netlib.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/testing/CMakeFiles/dr_testing.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
