file(REMOVE_RECURSE
  "CMakeFiles/dr_netlink_tests.dir/tests/isdio_access_test.cpp.o"
  "CMakeFiles/dr_netlink_tests.dir/tests/isdio_access_test.cpp.o.d"
  "CMakeFiles/dr_netlink_tests.dir/tests/net_3g_test.cpp.o"
  "CMakeFiles/dr_netlink_tests.dir/tests/net_3g_test.cpp.o.d"
  "CMakeFiles/dr_netlink_tests.dir/tests/net_cmd_api_test.cpp.o"
  "CMakeFiles/dr_netlink_tests.dir/tests/net_cmd_api_test.cpp.o.d"
  "CMakeFiles/dr_netlink_tests.dir/tests/net_modem_test.cpp.o"
  "CMakeFiles/dr_netlink_tests.dir/tests/net_modem_test.cpp.o.d"
  "CMakeFiles/dr_netlink_tests.dir/tests/net_peer_link_test.cpp.o"
  "CMakeFiles/dr_netlink_tests.dir/tests/net_peer_link_test.cpp.o.d"
  "CMakeFiles/dr_netlink_tests.dir/tests/net_service_test.cpp.o"
  "CMakeFiles/dr_netlink_tests.dir/tests/net_service_test.cpp.o.d"
  "CMakeFiles/dr_netlink_tests.dir/tests/wifisd_apword_test.cpp.o"
  "CMakeFiles/dr_netlink_tests.dir/tests/wifisd_apword_test.cpp.o.d"
  "CMakeFiles/dr_netlink_tests.dir/tests/wifisd_control_test.cpp.o"
  "CMakeFiles/dr_netlink_tests.dir/tests/wifisd_control_test.cpp.o.d"
  "CMakeFiles/dr_netlink_tests.dir/tests/wifisd_handover_test.cpp.o"
  "CMakeFiles/dr_netlink_tests.dir/tests/wifisd_handover_test.cpp.o.d"
  "dr_netlink_tests"
  "dr_netlink_tests.pdb"
  "dr_netlink_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_netlink_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
