find_package(GTest REQUIRED)

# kelo_add_test(NAME n SOURCES a.cpp ... [LIBS l ...] [LABELS unit|net-local|audio|dbus|gui|keyring|web])
# One test executable per module; its cases are discovered when ctest runs, so building never
# needs the test services.
function(kelo_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kelo_test_support GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # Suites that play into or record from the one test sound server take turns with each other.
  set(lock_property "")
  if("audio" IN_LIST T_LABELS)
    set(lock_property RESOURCE_LOCK sound)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${T_NAME}."
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 ${lock_property})
endfunction()
