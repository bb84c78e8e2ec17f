file(REMOVE_RECURSE
  "CMakeFiles/dr_events.dir/event.cpp.o"
  "CMakeFiles/dr_events.dir/event.cpp.o.d"
  "CMakeFiles/dr_events.dir/event_services.cpp.o"
  "CMakeFiles/dr_events.dir/event_services.cpp.o.d"
  "CMakeFiles/dr_events.dir/event_status.cpp.o"
  "CMakeFiles/dr_events.dir/event_status.cpp.o.d"
  "CMakeFiles/dr_events.dir/event_status_net.cpp.o"
  "CMakeFiles/dr_events.dir/event_status_net.cpp.o.d"
  "CMakeFiles/dr_events.dir/event_thread.cpp.o"
  "CMakeFiles/dr_events.dir/event_thread.cpp.o.d"
  "CMakeFiles/dr_events.dir/gsnr_process.cpp.o"
  "CMakeFiles/dr_events.dir/gsnr_process.cpp.o.d"
  "CMakeFiles/dr_events.dir/gsnr_processors.cpp.o"
  "CMakeFiles/dr_events.dir/gsnr_processors.cpp.o.d"
  "CMakeFiles/dr_events.dir/gsnr_window.cpp.o"
  "CMakeFiles/dr_events.dir/gsnr_window.cpp.o.d"
  "CMakeFiles/dr_events.dir/mount_angle.cpp.o"
  "CMakeFiles/dr_events.dir/mount_angle.cpp.o.d"
  "CMakeFiles/dr_events.dir/overspeed_event.cpp.o"
  "CMakeFiles/dr_events.dir/overspeed_event.cpp.o.d"
  "CMakeFiles/dr_events.dir/temperature.cpp.o"
  "CMakeFiles/dr_events.dir/temperature.cpp.o.d"
  "libdr_events.a"
  "libdr_events.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_events.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
