
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/board/tests/board_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/board_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/board_test.cpp.o.d"
  "/work/wt/cardfail/board/tests/sim_card_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/sim_card_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/sim_card_test.cpp.o.d"
  "/work/wt/cardfail/board/tests/sim_cmem_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/sim_cmem_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/sim_cmem_test.cpp.o.d"
  "/work/wt/cardfail/board/tests/sim_fault_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/sim_fault_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/sim_fault_test.cpp.o.d"
  "/work/wt/cardfail/board/tests/sim_input_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/sim_input_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/sim_input_test.cpp.o.d"
  "/work/wt/cardfail/board/tests/sim_kv_msg_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/sim_kv_msg_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/sim_kv_msg_test.cpp.o.d"
  "/work/wt/cardfail/board/tests/sim_led_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/sim_led_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/sim_led_test.cpp.o.d"
  "/work/wt/cardfail/board/tests/sim_media_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/sim_media_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/sim_media_test.cpp.o.d"
  "/work/wt/cardfail/board/tests/sim_mq_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/sim_mq_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/sim_mq_test.cpp.o.d"
  "/work/wt/cardfail/board/tests/sim_mtd_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/sim_mtd_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/sim_mtd_test.cpp.o.d"
  "/work/wt/cardfail/board/tests/sim_trace_test.cpp" "board/CMakeFiles/dr_board_tests.dir/tests/sim_trace_test.cpp.o" "gcc" "board/CMakeFiles/dr_board_tests.dir/tests/sim_trace_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/testing/CMakeFiles/dr_testing.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
