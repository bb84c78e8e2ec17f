file(REMOVE_RECURSE
  "CMakeFiles/overwrite_soak.dir/overwrite_soak.cpp.o"
  "CMakeFiles/overwrite_soak.dir/overwrite_soak.cpp.o.d"
  "overwrite_soak"
  "overwrite_soak.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/overwrite_soak.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
