
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/storage/bench/media_scan_bench.cpp" "recorder/storage/CMakeFiles/storage_bench.dir/bench/media_scan_bench.cpp.o" "gcc" "recorder/storage/CMakeFiles/storage_bench.dir/bench/media_scan_bench.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/bench/overwrite_bench.cpp" "recorder/storage/CMakeFiles/storage_bench.dir/bench/overwrite_bench.cpp.o" "gcc" "recorder/storage/CMakeFiles/storage_bench.dir/bench/overwrite_bench.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/bench/sd_format_bench.cpp" "recorder/storage/CMakeFiles/storage_bench.dir/bench/sd_format_bench.cpp.o" "gcc" "recorder/storage/CMakeFiles/storage_bench.dir/bench/sd_format_bench.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/testing/CMakeFiles/dr_testing.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
