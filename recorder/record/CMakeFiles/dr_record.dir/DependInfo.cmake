
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/record/dm_file_writer.cpp" "recorder/record/CMakeFiles/dr_record.dir/dm_file_writer.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/dm_file_writer.cpp.o.d"
  "/work/wt/cardfail/recorder/record/drive_write.cpp" "recorder/record/CMakeFiles/dr_record.dir/drive_write.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/drive_write.cpp.o.d"
  "/work/wt/cardfail/recorder/record/drv_packet.cpp" "recorder/record/CMakeFiles/dr_record.dir/drv_packet.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/drv_packet.cpp.o.d"
  "/work/wt/cardfail/recorder/record/first_mdt_list.cpp" "recorder/record/CMakeFiles/dr_record.dir/first_mdt_list.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/first_mdt_list.cpp.o.d"
  "/work/wt/cardfail/recorder/record/ipc.cpp" "recorder/record/CMakeFiles/dr_record.dir/ipc.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/ipc.cpp.o.d"
  "/work/wt/cardfail/recorder/record/rec_enque.cpp" "recorder/record/CMakeFiles/dr_record.dir/rec_enque.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/rec_enque.cpp.o.d"
  "/work/wt/cardfail/recorder/record/rec_throttle.cpp" "recorder/record/CMakeFiles/dr_record.dir/rec_throttle.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/rec_throttle.cpp.o.d"
  "/work/wt/cardfail/recorder/record/record_ctrl.cpp" "recorder/record/CMakeFiles/dr_record.dir/record_ctrl.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/record_ctrl.cpp.o.d"
  "/work/wt/cardfail/recorder/record/record_file.cpp" "recorder/record/CMakeFiles/dr_record.dir/record_file.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/record_file.cpp.o.d"
  "/work/wt/cardfail/recorder/record/record_queue.cpp" "recorder/record/CMakeFiles/dr_record.dir/record_queue.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/record_queue.cpp.o.d"
  "/work/wt/cardfail/recorder/record/record_services.cpp" "recorder/record/CMakeFiles/dr_record.dir/record_services.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/record_services.cpp.o.d"
  "/work/wt/cardfail/recorder/record/record_thread.cpp" "recorder/record/CMakeFiles/dr_record.dir/record_thread.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/record_thread.cpp.o.d"
  "/work/wt/cardfail/recorder/record/record_writer.cpp" "recorder/record/CMakeFiles/dr_record.dir/record_writer.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/record_writer.cpp.o.d"
  "/work/wt/cardfail/recorder/record/sdio_monitor.cpp" "recorder/record/CMakeFiles/dr_record.dir/sdio_monitor.cpp.o" "gcc" "recorder/record/CMakeFiles/dr_record.dir/sdio_monitor.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
