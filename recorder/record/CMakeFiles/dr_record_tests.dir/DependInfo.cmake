
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/record/tests/dm_file_writer_fault_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/dm_file_writer_fault_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/dm_file_writer_fault_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/dm_file_writer_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/dm_file_writer_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/dm_file_writer_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/drive_write_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/drive_write_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/drive_write_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/drv_packet_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/drv_packet_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/drv_packet_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/first_mdt_list_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/first_mdt_list_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/first_mdt_list_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/ipc_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/ipc_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/ipc_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/mdt_format_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/mdt_format_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/mdt_format_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/rec_enque_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/rec_enque_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/rec_enque_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/record_ctrl_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/record_ctrl_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/record_ctrl_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/record_engine_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/record_engine_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/record_engine_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/record_power_cut_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/record_power_cut_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/record_power_cut_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/record_queue_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/record_queue_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/record_queue_test.cpp.o.d"
  "/work/wt/cardfail/recorder/record/tests/record_recovery_test.cpp" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/record_recovery_test.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record_tests.dir/tests/record_recovery_test.cpp.o.d"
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
