
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/events/event.cpp" "recorder/events/CMakeFiles/dr_events.dir/event.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/event.cpp.o.d"
  "/work/wt/cardfail/recorder/events/event_services.cpp" "recorder/events/CMakeFiles/dr_events.dir/event_services.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/event_services.cpp.o.d"
  "/work/wt/cardfail/recorder/events/event_status.cpp" "recorder/events/CMakeFiles/dr_events.dir/event_status.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/event_status.cpp.o.d"
  "/work/wt/cardfail/recorder/events/event_status_net.cpp" "recorder/events/CMakeFiles/dr_events.dir/event_status_net.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/event_status_net.cpp.o.d"
  "/work/wt/cardfail/recorder/events/event_thread.cpp" "recorder/events/CMakeFiles/dr_events.dir/event_thread.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/event_thread.cpp.o.d"
  "/work/wt/cardfail/recorder/events/gsnr_process.cpp" "recorder/events/CMakeFiles/dr_events.dir/gsnr_process.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/gsnr_process.cpp.o.d"
  "/work/wt/cardfail/recorder/events/gsnr_processors.cpp" "recorder/events/CMakeFiles/dr_events.dir/gsnr_processors.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/gsnr_processors.cpp.o.d"
  "/work/wt/cardfail/recorder/events/gsnr_window.cpp" "recorder/events/CMakeFiles/dr_events.dir/gsnr_window.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/gsnr_window.cpp.o.d"
  "/work/wt/cardfail/recorder/events/mount_angle.cpp" "recorder/events/CMakeFiles/dr_events.dir/mount_angle.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/mount_angle.cpp.o.d"
  "/work/wt/cardfail/recorder/events/overspeed_event.cpp" "recorder/events/CMakeFiles/dr_events.dir/overspeed_event.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/overspeed_event.cpp.o.d"
  "/work/wt/cardfail/recorder/events/temperature.cpp" "recorder/events/CMakeFiles/dr_events.dir/temperature.cpp.o" "gcc" "recorder/events/CMakeFiles/dr_events.dir/temperature.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/sensors/CMakeFiles/dr_sensors.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/record/CMakeFiles/dr_record.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/media/CMakeFiles/dr_media.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/runtime/CMakeFiles/dr_runtime.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/recorder/storage/CMakeFiles/dr_storage.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/pipeline/CMakeFiles/dr_pipeline.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
