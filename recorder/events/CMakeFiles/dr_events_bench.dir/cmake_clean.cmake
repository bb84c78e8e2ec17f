file(REMOVE_RECURSE
  "CMakeFiles/dr_events_bench.dir/bench/event_bench.cpp.o"
  "CMakeFiles/dr_events_bench.dir/bench/event_bench.cpp.o.d"
  "CMakeFiles/dr_events_bench.dir/bench/gsnr_bench.cpp.o"
  "CMakeFiles/dr_events_bench.dir/bench/gsnr_bench.cpp.o.d"
  "dr_events_bench"
  "dr_events_bench.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_events_bench.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
