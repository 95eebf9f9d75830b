# vela_test(<module> [OWN_MAIN] SOURCES ... LIBS ...): one GoogleTest executable per module.
# OWN_MAIN: the sources define main() (for example to become a sandbox child first).
function(vela_test module)
  cmake_parse_arguments(T "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${module}_test ${T_SOURCES})
  target_include_directories(${module}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${module}_test PRIVATE ${T_LIBS} GTest::gmock GTest::gtest)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${module}_test PRIVATE GTest::gmock_main)
  endif()
  gtest_discover_tests(${module}_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
