file(REMOVE_RECURSE
  "CMakeFiles/dr_record.dir/dm_file_writer.cpp.o"
  "CMakeFiles/dr_record.dir/dm_file_writer.cpp.o.d"
  "CMakeFiles/dr_record.dir/drive_write.cpp.o"
  "CMakeFiles/dr_record.dir/drive_write.cpp.o.d"
  "CMakeFiles/dr_record.dir/drv_packet.cpp.o"
  "CMakeFiles/dr_record.dir/drv_packet.cpp.o.d"
  "CMakeFiles/dr_record.dir/first_mdt_list.cpp.o"
  "CMakeFiles/dr_record.dir/first_mdt_list.cpp.o.d"
  "CMakeFiles/dr_record.dir/ipc.cpp.o"
  "CMakeFiles/dr_record.dir/ipc.cpp.o.d"
  "CMakeFiles/dr_record.dir/rec_enque.cpp.o"
  "CMakeFiles/dr_record.dir/rec_enque.cpp.o.d"
  "CMakeFiles/dr_record.dir/rec_throttle.cpp.o"
  "CMakeFiles/dr_record.dir/rec_throttle.cpp.o.d"
  "CMakeFiles/dr_record.dir/record_ctrl.cpp.o"
  "CMakeFiles/dr_record.dir/record_ctrl.cpp.o.d"
  "CMakeFiles/dr_record.dir/record_file.cpp.o"
  "CMakeFiles/dr_record.dir/record_file.cpp.o.d"
  "CMakeFiles/dr_record.dir/record_queue.cpp.o"
  "CMakeFiles/dr_record.dir/record_queue.cpp.o.d"
  "CMakeFiles/dr_record.dir/record_services.cpp.o"
  "CMakeFiles/dr_record.dir/record_services.cpp.o.d"
  "CMakeFiles/dr_record.dir/record_thread.cpp.o"
  "CMakeFiles/dr_record.dir/record_thread.cpp.o.d"
  "CMakeFiles/dr_record.dir/record_writer.cpp.o"
  "CMakeFiles/dr_record.dir/record_writer.cpp.o.d"
  "CMakeFiles/dr_record.dir/sdio_monitor.cpp.o"
  "CMakeFiles/dr_record.dir/sdio_monitor.cpp.o.d"
  "libdr_record.a"
  "libdr_record.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_record.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
