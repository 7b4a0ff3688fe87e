# The desktop's secret store behind platform::Keyring (libsecret).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_library(kelo_keyring STATIC ${CMAKE_CURRENT_LIST_DIR}/secret_keyring.cpp)
target_link_libraries(kelo_keyring PUBLIC kelo_platform PRIVATE PkgConfig::LIBSECRET)
