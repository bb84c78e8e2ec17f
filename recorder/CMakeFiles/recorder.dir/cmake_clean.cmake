file(REMOVE_RECURSE
  "CMakeFiles/recorder.dir/main.cpp.o"
  "CMakeFiles/recorder.dir/main.cpp.o.d"
  "recorder"
  "recorder.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/recorder.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
