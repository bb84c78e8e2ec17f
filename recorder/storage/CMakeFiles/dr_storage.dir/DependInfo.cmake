
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/recorder/storage/card_poweroff.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/card_poweroff.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/card_poweroff.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/card_switch.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/card_switch.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/card_switch.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/card_write_fail.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/card_write_fail.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/card_write_fail.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/console_key.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/console_key.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/console_key.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/corrupt_flag.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/corrupt_flag.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/corrupt_flag.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/delete_thread.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/delete_thread.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/delete_thread.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/disk_check.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/disk_check.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/disk_check.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/drvfile.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/drvfile.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/drvfile.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/drvfile_list.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/drvfile_list.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/drvfile_list.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/file_remove.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/file_remove.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/file_remove.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/format_request.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/format_request.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/format_request.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/hour_marker.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/hour_marker.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/hour_marker.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/media_scan.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/media_scan.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/media_scan.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/overwrite.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/overwrite.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/overwrite.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/overwrite_lists.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/overwrite_lists.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/overwrite_lists.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/sd_card.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/sd_card.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/sd_card.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/sd_format.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/sd_format.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/sd_format.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/sd_probe.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/sd_probe.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/sd_probe.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/sd_roles.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/sd_roles.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/sd_roles.cpp.o.d"
  "/work/wt/cardfail/recorder/storage/storage_util.cpp" "recorder/storage/CMakeFiles/dr_storage.dir/storage_util.cpp.o" "gcc" "recorder/storage/CMakeFiles/dr_storage.dir/storage_util.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt/cardfail/recorder/state/CMakeFiles/dr_state.dir/DependInfo.cmake"
  "/work/wt/cardfail/app/lib/CMakeFiles/dr_common.dir/DependInfo.cmake"
  "/work/wt/cardfail/board/CMakeFiles/dr_board.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
