# ssl_test(NAME SOURCES ... LIBS ... [LABELS ...]): one GoogleTest executable, its cases registered with CTest.
# Cases labelled unit (the default) are built by the unit set, every other label by the fixture set; a missing
# source file is a configure error.
if(SSL_TESTS)
  # Test builds only: named crash points (base/fault.h) and a shortened scheduler tick for end-to-end runs.
  add_compile_definitions(SSL_FAULT_POINTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(ssl_test name)
  if(NOT SSL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(SSL_TEST_SET STREQUAL "unit" AND NOT "unit" IN_LIST T_LABELS)
    return()
  endif()
  if(SSL_TEST_SET STREQUAL "fixture" AND "unit" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  # Test files stay separate units: each keeps its own helpers under the same names.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE SSL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" SSL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 900)
endfunction()
