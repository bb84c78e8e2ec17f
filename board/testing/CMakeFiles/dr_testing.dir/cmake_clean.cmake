file(REMOVE_RECURSE
  "CMakeFiles/dr_testing.dir/temp_root.cpp.o"
  "CMakeFiles/dr_testing.dir/temp_root.cpp.o.d"
  "CMakeFiles/dr_testing.dir/test_peers.cpp.o"
  "CMakeFiles/dr_testing.dir/test_peers.cpp.o.d"
  "libdr_testing.a"
  "libdr_testing.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_testing.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
