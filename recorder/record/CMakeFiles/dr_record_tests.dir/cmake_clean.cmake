file(REMOVE_RECURSE
  "CMakeFiles/dr_record_tests.dir/tests/dm_file_writer_fault_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/dm_file_writer_fault_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/dm_file_writer_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/dm_file_writer_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/drive_write_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/drive_write_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/drv_packet_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/drv_packet_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/first_mdt_list_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/first_mdt_list_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/ipc_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/ipc_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/mdt_format_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/mdt_format_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/rec_enque_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/rec_enque_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/record_ctrl_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/record_ctrl_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/record_engine_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/record_engine_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/record_power_cut_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/record_power_cut_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/record_queue_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/record_queue_test.cpp.o.d"
  "CMakeFiles/dr_record_tests.dir/tests/record_recovery_test.cpp.o"
  "CMakeFiles/dr_record_tests.dir/tests/record_recovery_test.cpp.o.d"
  "dr_record_tests"
  "dr_record_tests.pdb"
  "dr_record_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_record_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
