file(REMOVE_RECURSE
  "CMakeFiles/dr_shell.dir/alarm.cpp.o"
  "CMakeFiles/dr_shell.dir/alarm.cpp.o.d"
  "CMakeFiles/dr_shell.dir/micom.cpp.o"
  "CMakeFiles/dr_shell.dir/micom.cpp.o.d"
  "CMakeFiles/dr_shell.dir/micom_protocol.cpp.o"
  "CMakeFiles/dr_shell.dir/micom_protocol.cpp.o.d"
  "CMakeFiles/dr_shell.dir/micom_signal.cpp.o"
  "CMakeFiles/dr_shell.dir/micom_signal.cpp.o.d"
  "CMakeFiles/dr_shell.dir/power_off.cpp.o"
  "CMakeFiles/dr_shell.dir/power_off.cpp.o.d"
  "CMakeFiles/dr_shell.dir/rtc.cpp.o"
  "CMakeFiles/dr_shell.dir/rtc.cpp.o.d"
  "CMakeFiles/dr_shell.dir/version.cpp.o"
  "CMakeFiles/dr_shell.dir/version.cpp.o.d"
  "libdr_shell.a"
  "libdr_shell.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/dr_shell.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
