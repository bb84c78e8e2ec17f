file(REMOVE_RECURSE
  "CMakeFiles/dr_sensors_bench.dir/bench/nmea_bench.cpp.o"
  "CMakeFiles/dr_sensors_bench.dir/bench/nmea_bench.cpp.o.d"
  "dr_sensors_bench"
  "dr_sensors_bench.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_sensors_bench.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
