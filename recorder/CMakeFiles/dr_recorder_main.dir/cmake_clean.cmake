file(REMOVE_RECURSE
  "CMakeFiles/dr_recorder_main.dir/shell/boot_phase.cpp.o"
  "CMakeFiles/dr_recorder_main.dir/shell/boot_phase.cpp.o.d"
  "CMakeFiles/dr_recorder_main.dir/shell/button_thread.cpp.o"
  "CMakeFiles/dr_recorder_main.dir/shell/button_thread.cpp.o.d"
  "CMakeFiles/dr_recorder_main.dir/shell/force_unmount.cpp.o"
  "CMakeFiles/dr_recorder_main.dir/shell/force_unmount.cpp.o.d"
  "CMakeFiles/dr_recorder_main.dir/shell/led_pattern.cpp.o"
  "CMakeFiles/dr_recorder_main.dir/shell/led_pattern.cpp.o.d"
  "CMakeFiles/dr_recorder_main.dir/shell/main_loop.cpp.o"
  "CMakeFiles/dr_recorder_main.dir/shell/main_loop.cpp.o.d"
  "CMakeFiles/dr_recorder_main.dir/shell/shutdown.cpp.o"
  "CMakeFiles/dr_recorder_main.dir/shell/shutdown.cpp.o.d"
  "CMakeFiles/dr_recorder_main.dir/shell/startup.cpp.o"
  "CMakeFiles/dr_recorder_main.dir/shell/startup.cpp.o.d"
  "CMakeFiles/dr_recorder_main.dir/shell/state_monitor.cpp.o"
  "CMakeFiles/dr_recorder_main.dir/shell/state_monitor.cpp.o.d"
  "libdr_recorder_main.a"
  "libdr_recorder_main.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_recorder_main.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
