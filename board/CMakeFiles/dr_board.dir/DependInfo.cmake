
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt/cardfail/board/board_path.cpp" "board/CMakeFiles/dr_board.dir/board_path.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/board_path.cpp.o.d"
  "/work/wt/cardfail/board/bsp_device.cpp" "board/CMakeFiles/dr_board.dir/bsp_device.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/bsp_device.cpp.o.d"
  "/work/wt/cardfail/board/bsp_netif.cpp" "board/CMakeFiles/dr_board.dir/bsp_netif.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/bsp_netif.cpp.o.d"
  "/work/wt/cardfail/board/bsp_pty.cpp" "board/CMakeFiles/dr_board.dir/bsp_pty.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/bsp_pty.cpp.o.d"
  "/work/wt/cardfail/board/bsp_run.cpp" "board/CMakeFiles/dr_board.dir/bsp_run.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/bsp_run.cpp.o.d"
  "/work/wt/cardfail/board/bsp_syslog.cpp" "board/CMakeFiles/dr_board.dir/bsp_syslog.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/bsp_syslog.cpp.o.d"
  "/work/wt/cardfail/board/sim_adc.cpp" "board/CMakeFiles/dr_board.dir/sim_adc.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_adc.cpp.o.d"
  "/work/wt/cardfail/board/sim_aew.cpp" "board/CMakeFiles/dr_board.dir/sim_aew.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_aew.cpp.o.d"
  "/work/wt/cardfail/board/sim_capture.cpp" "board/CMakeFiles/dr_board.dir/sim_capture.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_capture.cpp.o.d"
  "/work/wt/cardfail/board/sim_card.cpp" "board/CMakeFiles/dr_board.dir/sim_card.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_card.cpp.o.d"
  "/work/wt/cardfail/board/sim_cmem.cpp" "board/CMakeFiles/dr_board.dir/sim_cmem.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_cmem.cpp.o.d"
  "/work/wt/cardfail/board/sim_codec.cpp" "board/CMakeFiles/dr_board.dir/sim_codec.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_codec.cpp.o.d"
  "/work/wt/cardfail/board/sim_devices.cpp" "board/CMakeFiles/dr_board.dir/sim_devices.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_devices.cpp.o.d"
  "/work/wt/cardfail/board/sim_dma.cpp" "board/CMakeFiles/dr_board.dir/sim_dma.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_dma.cpp.o.d"
  "/work/wt/cardfail/board/sim_fault.cpp" "board/CMakeFiles/dr_board.dir/sim_fault.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_fault.cpp.o.d"
  "/work/wt/cardfail/board/sim_gsensor.cpp" "board/CMakeFiles/dr_board.dir/sim_gsensor.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_gsensor.cpp.o.d"
  "/work/wt/cardfail/board/sim_gyro.cpp" "board/CMakeFiles/dr_board.dir/sim_gyro.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_gyro.cpp.o.d"
  "/work/wt/cardfail/board/sim_input.cpp" "board/CMakeFiles/dr_board.dir/sim_input.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_input.cpp.o.d"
  "/work/wt/cardfail/board/sim_isdio.cpp" "board/CMakeFiles/dr_board.dir/sim_isdio.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_isdio.cpp.o.d"
  "/work/wt/cardfail/board/sim_kv_msg.cpp" "board/CMakeFiles/dr_board.dir/sim_kv_msg.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_kv_msg.cpp.o.d"
  "/work/wt/cardfail/board/sim_led.cpp" "board/CMakeFiles/dr_board.dir/sim_led.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_led.cpp.o.d"
  "/work/wt/cardfail/board/sim_mq.cpp" "board/CMakeFiles/dr_board.dir/sim_mq.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_mq.cpp.o.d"
  "/work/wt/cardfail/board/sim_mtd.cpp" "board/CMakeFiles/dr_board.dir/sim_mtd.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_mtd.cpp.o.d"
  "/work/wt/cardfail/board/sim_previewer.cpp" "board/CMakeFiles/dr_board.dir/sim_previewer.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_previewer.cpp.o.d"
  "/work/wt/cardfail/board/sim_rtc.cpp" "board/CMakeFiles/dr_board.dir/sim_rtc.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_rtc.cpp.o.d"
  "/work/wt/cardfail/board/sim_socket.cpp" "board/CMakeFiles/dr_board.dir/sim_socket.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_socket.cpp.o.d"
  "/work/wt/cardfail/board/sim_sound.cpp" "board/CMakeFiles/dr_board.dir/sim_sound.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_sound.cpp.o.d"
  "/work/wt/cardfail/board/sim_vout.cpp" "board/CMakeFiles/dr_board.dir/sim_vout.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_vout.cpp.o.d"
  "/work/wt/cardfail/board/sim_wdt.cpp" "board/CMakeFiles/dr_board.dir/sim_wdt.cpp.o" "gcc" "board/CMakeFiles/dr_board.dir/sim_wdt.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
