file(REMOVE_RECURSE
  "CMakeFiles/dr_media_tests.dir/tests/audio_test.cpp.o"
  "CMakeFiles/dr_media_tests.dir/tests/audio_test.cpp.o.d"
  "CMakeFiles/dr_media_tests.dir/tests/audio_test_helper.cpp.o"
  "CMakeFiles/dr_media_tests.dir/tests/audio_test_helper.cpp.o.d"
  "CMakeFiles/dr_media_tests.dir/tests/encoder_test.cpp.o"
  "CMakeFiles/dr_media_tests.dir/tests/encoder_test.cpp.o.d"
  "CMakeFiles/dr_media_tests.dir/tests/kept_rate_test.cpp.o"
  "CMakeFiles/dr_media_tests.dir/tests/kept_rate_test.cpp.o.d"
  "CMakeFiles/dr_media_tests.dir/tests/sound_test.cpp.o"
  "CMakeFiles/dr_media_tests.dir/tests/sound_test.cpp.o.d"
  "dr_media_tests"
  "dr_media_tests.pdb"
  "dr_media_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_media_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
