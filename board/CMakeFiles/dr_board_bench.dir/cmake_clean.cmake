file(REMOVE_RECURSE
  "CMakeFiles/dr_board_bench.dir/bench/bsp_write_bench.cpp.o"
  "CMakeFiles/dr_board_bench.dir/bench/bsp_write_bench.cpp.o.d"
  "dr_board_bench"
  "dr_board_bench.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_board_bench.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
