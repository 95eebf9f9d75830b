# vela_test(<module> [OWN_MAIN] [TSAN] SOURCES ... LIBS ...): one GoogleTest executable per module.
# OWN_MAIN: the sources define main() (for example to become a sandbox child first).
# TSAN: the module's tests also run under ThreadSanitizer (label "tsan"; scripts/test builds the
#   target vela_tsan_tests in build-tsan and runs `ctest -L tsan` there).
function(vela_test module)
  cmake_parse_arguments(T "OWN_MAIN;TSAN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${module}_test ${T_SOURCES})
  target_include_directories(${module}_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${module}_test PRIVATE ${T_LIBS} GTest::gmock GTest::gtest)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${module}_test PRIVATE GTest::gmock_main)
  endif()
  gtest_discover_tests(${module}_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 LABELS ${module})
  if(T_TSAN)
    add_dependencies(vela_tsan_tests ${module}_test)
    # A second label cannot pass through gtest_discover_tests' PROPERTIES (its generated script
    # splits the list, and "tsan" ends up read as a property name), so a script that runs after
    # the discovered tests are added gives them both labels.
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${module}_test_labels.cmake)
    file(WRITE ${labels_script}
      "if(${module}_test_TESTS)\n"
      "  set_tests_properties(\${${module}_test_TESTS} PROPERTIES LABELS \"${module};tsan\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  endif()
endfunction()
