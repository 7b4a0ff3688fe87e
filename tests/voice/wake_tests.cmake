# The voice files and the wake phrase. The speech runtime is faked by small libraries built here
# (the same C functions, results scripted by files in the model folder); the real runtime from
# npm's vosk@0.3.39 is fetched once into the build tree for the loading paths.
pkg_check_modules(WAKE_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(WAKE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

foreach(_variant full no_find_word no_reset)
  add_library(fake_vosk_${_variant} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/wake/fake_vosk.c)
  set_target_properties(fake_vosk_${_variant} PROPERTIES OUTPUT_NAME vosk
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_vosk/${_variant})
  target_link_libraries(fake_vosk_${_variant} PRIVATE m)
endforeach()
target_compile_definitions(fake_vosk_no_find_word PRIVATE FAKE_VOSK_NO_FIND_WORD)
target_compile_definitions(fake_vosk_no_reset PRIVATE FAKE_VOSK_NO_RESET)

add_library(kelo_wake_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/wake/wake_support.cpp)
target_include_directories(kelo_wake_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/wake)
target_link_libraries(kelo_wake_test_support PUBLIC kelo_wake kelo_test_support PkgConfig::WAKE_LIBZIP)
target_compile_definitions(kelo_wake_test_support PRIVATE
  KELO_FAKE_VOSK="$<TARGET_FILE:fake_vosk_full>"
  KELO_FAKE_VOSK_NO_FIND_WORD="$<TARGET_FILE:fake_vosk_no_find_word>"
  KELO_FAKE_VOSK_NO_RESET="$<TARGET_FILE:fake_vosk_no_reset>")
add_dependencies(kelo_wake_test_support fake_vosk_full fake_vosk_no_find_word fake_vosk_no_reset)

kelo_add_test(NAME wake_unit_test
  SOURCES wake/assets_test.cpp wake/kws_test.cpp
  LIBS kelo_wake_test_support
  LABELS unit)

kelo_add_test(NAME wake_service_test
  SOURCES wake/wake_service_test.cpp
  LIBS kelo_wake_service kelo_wake_test_support PkgConfig::WAKE_HTTPLIB
  LABELS net-local)

# The real runtime: fetched from npm when the tests first need it, kept in the build tree.
set(_kelo_libvosk_dir ${CMAKE_BINARY_DIR}/vosk-npm)
add_test(NAME wake_fetch_libvosk
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wake/fetch_libvosk.sh ${_kelo_libvosk_dir})
set_tests_properties(wake_fetch_libvosk PROPERTIES FIXTURES_SETUP libvosk LABELS unit TIMEOUT 300)
add_executable(wake_runtime_test ${CMAKE_CURRENT_SOURCE_DIR}/wake/runtime_test.cpp)
target_link_libraries(wake_runtime_test PRIVATE kelo_wake kelo_wake_test_support
  kelo_test_support GTest::gtest_main)
target_compile_definitions(wake_runtime_test PRIVATE KELO_REAL_LIBVOSK="${_kelo_libvosk_dir}/libvosk.so")
gtest_discover_tests(wake_runtime_test
  DISCOVERY_MODE PRE_TEST
  TEST_PREFIX "wake_runtime_test."
  PROPERTIES LABELS unit TIMEOUT 300 FIXTURES_REQUIRED libvosk)

# Saying the wake phrase into the test sound server's pipe microphone opens a turn.
pkg_check_modules(WAKE_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
kelo_add_test(NAME wake_voice_test
  SOURCES sound_server.cpp wake/wake_voice_test.cpp
  LIBS kelo_wake_service kelo_voice_thread kelo_wake_test_support kelo_voice_test_tools
       kelo_fake_server PkgConfig::WAKE_PULSE_SIMPLE
  LABELS audio net-local)
