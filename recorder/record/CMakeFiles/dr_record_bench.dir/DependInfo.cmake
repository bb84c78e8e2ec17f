
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/record/bench/drv_bench.cpp" "recorder/record/CMakeFiles/dr_record_bench.dir/bench/drv_bench.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_bench.dir/bench/drv_bench.cpp.o.d"
  "/work/wt/cardfail/recorder/record/bench/record_engine_bench.cpp" "recorder/record/CMakeFiles/dr_record_bench.dir/bench/record_engine_bench.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_bench.dir/bench/record_engine_bench.cpp.o.d"
  "/work/wt/cardfail/recorder/record/bench/record_path_bench.cpp" "recorder/record/CMakeFiles/dr_record_bench.dir/bench/record_path_bench.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_bench.dir/bench/record_path_bench.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/testing/CMakeFiles/dr_testing.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
