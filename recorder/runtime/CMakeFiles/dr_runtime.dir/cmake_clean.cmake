file(REMOVE_RECURSE
  "CMakeFiles/dr_runtime.dir/adc.cpp.o"
  "CMakeFiles/dr_runtime.dir/adc.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/boot_mgr.cpp.o"
  "CMakeFiles/dr_runtime.dir/boot_mgr.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/crc.cpp.o"
  "CMakeFiles/dr_runtime.dir/crc.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/log_records.cpp.o"
  "CMakeFiles/dr_runtime.dir/log_records.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/net_process.cpp.o"
  "CMakeFiles/dr_runtime.dir/net_process.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/process_sem.cpp.o"
  "CMakeFiles/dr_runtime.dir/process_sem.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/serial.cpp.o"
  "CMakeFiles/dr_runtime.dir/serial.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/serial_env.cpp.o"
  "CMakeFiles/dr_runtime.dir/serial_env.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/signals.cpp.o"
  "CMakeFiles/dr_runtime.dir/signals.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/sys_log.cpp.o"
  "CMakeFiles/dr_runtime.dir/sys_log.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/thread_table.cpp.o"
  "CMakeFiles/dr_runtime.dir/thread_table.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/timer.cpp.o"
  "CMakeFiles/dr_runtime.dir/timer.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/version_print.cpp.o"
  "CMakeFiles/dr_runtime.dir/version_print.cpp.o.d"
  "CMakeFiles/dr_runtime.dir/watchdog.cpp.o"
  "CMakeFiles/dr_runtime.dir/watchdog.cpp.o.d"
  "libdr_runtime.a"
  "libdr_runtime.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_runtime.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
