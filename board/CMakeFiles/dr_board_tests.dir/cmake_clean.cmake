file(REMOVE_RECURSE
  "CMakeFiles/dr_board_tests.dir/tests/board_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/board_test.cpp.o.d"
  "CMakeFiles/dr_board_tests.dir/tests/sim_card_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/sim_card_test.cpp.o.d"
  "CMakeFiles/dr_board_tests.dir/tests/sim_cmem_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/sim_cmem_test.cpp.o.d"
  "CMakeFiles/dr_board_tests.dir/tests/sim_fault_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/sim_fault_test.cpp.o.d"
  "CMakeFiles/dr_board_tests.dir/tests/sim_input_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/sim_input_test.cpp.o.d"
  "CMakeFiles/dr_board_tests.dir/tests/sim_kv_msg_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/sim_kv_msg_test.cpp.o.d"
  "CMakeFiles/dr_board_tests.dir/tests/sim_led_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/sim_led_test.cpp.o.d"
  "CMakeFiles/dr_board_tests.dir/tests/sim_media_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/sim_media_test.cpp.o.d"
  "CMakeFiles/dr_board_tests.dir/tests/sim_mq_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/sim_mq_test.cpp.o.d"
  "CMakeFiles/dr_board_tests.dir/tests/sim_mtd_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/sim_mtd_test.cpp.o.d"
  "CMakeFiles/dr_board_tests.dir/tests/sim_trace_test.cpp.o"
  "CMakeFiles/dr_board_tests.dir/tests/sim_trace_test.cpp.o.d"
  "dr_board_tests"
  "dr_board_tests.pdb"
  "dr_board_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_board_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
