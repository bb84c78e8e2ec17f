file(REMOVE_RECURSE
  "CMakeFiles/net_peer.dir/net_peer.cpp.o"
  "CMakeFiles/net_peer.dir/net_peer.cpp.o.d"
  "net_peer"
  "net_peer.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/net_peer.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
