file(REMOVE_RECURSE
  "CMakeFiles/dr_media_bench.dir/bench/codec_bench.cpp.o"
  "CMakeFiles/dr_media_bench.dir/bench/codec_bench.cpp.o.d"
  "CMakeFiles/dr_media_bench.dir/bench/media_path_bench.cpp.o"
  "CMakeFiles/dr_media_bench.dir/bench/media_path_bench.cpp.o.d"
  "dr_media_bench"
  "dr_media_bench.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_media_bench.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
