file(REMOVE_RECURSE
  "CMakeFiles/make_prompts.dir/make_prompts.cpp.o"
  "CMakeFiles/make_prompts.dir/make_prompts.cpp.o.d"
  "make_prompts"
  "make_prompts.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/make_prompts.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
