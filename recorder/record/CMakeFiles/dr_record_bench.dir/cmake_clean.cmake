file(REMOVE_RECURSE
  "CMakeFiles/dr_record_bench.dir/bench/drv_bench.cpp.o"
  "CMakeFiles/dr_record_bench.dir/bench/drv_bench.cpp.o.d"
  "CMakeFiles/dr_record_bench.dir/bench/record_engine_bench.cpp.o"
  "CMakeFiles/dr_record_bench.dir/bench/record_engine_bench.cpp.o.d"
  "CMakeFiles/dr_record_bench.dir/bench/record_path_bench.cpp.o"
  "CMakeFiles/dr_record_bench.dir/bench/record_path_bench.cpp.o.d"
  "dr_record_bench"
  "dr_record_bench.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_record_bench.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
