file(REMOVE_RECURSE
  "CMakeFiles/storage_bench.dir/bench/media_scan_bench.cpp.o"
  "CMakeFiles/storage_bench.dir/bench/media_scan_bench.cpp.o.d"
  "CMakeFiles/storage_bench.dir/bench/overwrite_bench.cpp.o"
  "CMakeFiles/storage_bench.dir/bench/overwrite_bench.cpp.o.d"
  "CMakeFiles/storage_bench.dir/bench/sd_format_bench.cpp.o"
  "CMakeFiles/storage_bench.dir/bench/sd_format_bench.cpp.o.d"
  "storage_bench"
  "storage_bench.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/storage_bench.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
