file(REMOVE_RECURSE
  "CMakeFiles/dr_media.dir/encoder.cpp.o"
  "CMakeFiles/dr_media.dir/encoder.cpp.o.d"
  "CMakeFiles/dr_media.dir/encoder_glue.cpp.o"
  "CMakeFiles/dr_media.dir/encoder_glue.cpp.o.d"
  "CMakeFiles/dr_media.dir/sound.cpp.o"
  "CMakeFiles/dr_media.dir/sound.cpp.o.d"
  "libdr_media.a"
  "libdr_media.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_media.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
