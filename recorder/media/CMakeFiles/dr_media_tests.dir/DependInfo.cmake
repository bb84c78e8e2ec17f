
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/media/tests/audio_test.cpp" "recorder/media/CMakeFiles/dr_media_tests.dir/tests/audio_test.cpp.o" "gcc" "recorder/media/CMakeFiles/dr_media_tests.dir/tests/audio_test.cpp.o.d"
  "/work/wt/cardfail/recorder/media/tests/audio_test_helper.cpp" "recorder/media/CMakeFiles/dr_media_tests.dir/tests/audio_test_helper.cpp.o" "gcc" "recorder/media/CMakeFiles/dr_media_tests.dir/tests/audio_test_helper.cpp.o.d"
  "/work/wt/cardfail/recorder/media/tests/encoder_test.cpp" "recorder/media/CMakeFiles/dr_media_tests.dir/tests/encoder_test.cpp.o" "gcc" "recorder/media/CMakeFiles/dr_media_tests.dir/tests/encoder_test.cpp.o.d"
  "/work/wt/cardfail/recorder/media/tests/kept_rate_test.cpp" "recorder/media/CMakeFiles/dr_media_tests.dir/tests/kept_rate_test.cpp.o" "gcc" "recorder/media/CMakeFiles/dr_media_tests.dir/tests/kept_rate_test.cpp.o.d"
  "/work/wt/cardfail/recorder/media/tests/sound_test.cpp" "recorder/media/CMakeFiles/dr_media_tests.dir/tests/sound_test.cpp.o" "gcc" "recorder/media/CMakeFiles/dr_media_tests.dir/tests/sound_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/media/CMakeFiles/dr_media.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/testing/CMakeFiles/dr_testing.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/pipeline/CMakeFiles/dr_pipeline.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
