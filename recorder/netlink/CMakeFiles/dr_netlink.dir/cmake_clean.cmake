file(REMOVE_RECURSE
  "CMakeFiles/dr_netlink.dir/isdio_access.cpp.o"
  "CMakeFiles/dr_netlink.dir/isdio_access.cpp.o.d"
  "CMakeFiles/dr_netlink.dir/net_3g.cpp.o"
  "CMakeFiles/dr_netlink.dir/net_3g.cpp.o.d"
  "CMakeFiles/dr_netlink.dir/net_cmd_api.cpp.o"
  "CMakeFiles/dr_netlink.dir/net_cmd_api.cpp.o.d"
  "CMakeFiles/dr_netlink.dir/net_modem.cpp.o"
  "CMakeFiles/dr_netlink.dir/net_modem.cpp.o.d"
  "CMakeFiles/dr_netlink.dir/net_service.cpp.o"
  "CMakeFiles/dr_netlink.dir/net_service.cpp.o.d"
  "CMakeFiles/dr_netlink.dir/vantile_access_point.cpp.o"
  "CMakeFiles/dr_netlink.dir/vantile_access_point.cpp.o.d"
  "CMakeFiles/dr_netlink.dir/vantile_control_thread.cpp.o"
  "CMakeFiles/dr_netlink.dir/vantile_control_thread.cpp.o.d"
  "CMakeFiles/dr_netlink.dir/vantile_hand_over.cpp.o"
  "CMakeFiles/dr_netlink.dir/vantile_hand_over.cpp.o.d"
  "libdr_netlink.a"
  "libdr_netlink.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_netlink.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
