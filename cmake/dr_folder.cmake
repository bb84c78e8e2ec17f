# One static library per folder: every *.cpp beside this CMakeLists.txt, and one
# GoogleTest executable from tests/*_test.cpp. New files need no CMake edit.
function(dr_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)  # folder not filled yet
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${ARG_DEPS} Threads::Threads)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    file(GLOB test_helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_helper.cpp)
    add_executable(${name}_tests ${tests} ${test_helpers})
    if(DR_SANITIZE)
      # The test sources themselves unoptimised: under a sanitizer that halves what they cost to
      # compile (GoogleTest's templates), while the code under test keeps its optimisation.
      target_compile_options(${name}_tests PRIVATE -O0)
    endif()
    if(DR_TEST_UNITY GREATER 0)
      # Anonymous namespaces of the grouped files share one unit, so a type from one used in a
      # class of another is not a fault here.
      set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${DR_TEST_UNITY})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name}_tests PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                               ${PROJECT_SOURCE_DIR}/board/testing ${PROJECT_SOURCE_DIR}/netlib/testing)
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} dr_testing GTest::gtest_main)
    if(DR_TEST_EACH_CASE)
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "DR_TEST_SRC=${PROJECT_SOURCE_DIR}")
    else()
      # A whole executable takes one to two minutes under a sanitizer on an idle machine and up
      # to about ten times that beside as many busy processes as cores (the longest,
      # dr_storage_tests, 11 minutes at a load of 30 on 8 cores): the bound only catches a hang.
      # It must also name a hang in CI's second stage within CI's 90 minutes: on a loaded machine
      # the first stage takes about 22 minutes, the second one's build and the start of its unit
      # tests about 32 more (more with a cold compiler cache: that build compiles its test
      # sources one file at a time), so a hang is named at about 22 + 30 = 52 minutes in the first stage
      # and 54 + 30 = 84 in the second (with 40 it was 94); the run's own deadline in CI
      # (scripts/test.sh, 85 minutes) cuts whatever still runs on a slower machine.
      add_test(NAME ${name}_tests COMMAND ${name}_tests)
      set_tests_properties(${name}_tests PROPERTIES ENVIRONMENT "DR_TEST_SRC=${PROJECT_SOURCE_DIR}" TIMEOUT 1800 LABELS unit COST 50)
    endif()
  endif()
endfunction()

# A Google Benchmark executable from bench/*.cpp beside the folder's CMakeLists.txt, linked to
# the folder's library. Benchmarks are built with everything but never run by ctest.
function(dr_folder_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(srcs AND TARGET benchmark::benchmark AND DR_BUILD_TOOLS)
    add_executable(${name} ${srcs})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/board/testing)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} dr_testing benchmark::benchmark)
  endif()
endfunction()
