# CMake generated Testfile for 
# Source directory: /work/wt/cardfail/recorder/sensors
# Build directory: /work/wt/cardfail/recorder/sensors
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/cardfail/recorder/sensors/dr_sensors_tests[1]_include.cmake")
add_test([=[sensors_fuzz_short]=] "/work/wt/cardfail/recorder/sensors/fuzz/run_fuzz.sh" "/work/wt/cardfail/recorder/sensors/fuzz" "10")
set_tests_properties([=[sensors_fuzz_short]=] PROPERTIES  ENVIRONMENT "CLANGXX=/usr/bin/clang++" FAIL_REGULAR_EXPRESSION "ERROR: libFuzzer|SUMMARY: .*Sanitizer|deadly signal" TIMEOUT "240" _BACKTRACE_TRIPLES "/work/wt/cardfail/recorder/sensors/CMakeLists.txt;14;add_test;/work/wt/cardfail/recorder/sensors/CMakeLists.txt;0;")
