# Settings, reset, links, appearance and the self-updater: the updater downloads with libcurl,
# checks minisign signatures with libsodium and unpacks its own tar archives.
pkg_check_modules(KELO_UPDATER_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(KELO_UPDATER_SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(kelo_settings STATIC
  appearance.cpp
  links.cpp
  minisign.cpp
  tar.cpp
  updates.cpp)
target_link_libraries(kelo_settings
  PUBLIC kelo_state kelo_util kelo_platform kelo_server kelo_config
  PRIVATE PkgConfig::KELO_UPDATER_CURL PkgConfig::KELO_UPDATER_SODIUM)
# The command bodies call the settings operations of kelo_shell.
target_sources(kelo_shell PRIVATE settings_commands.cpp)
target_link_libraries(kelo_shell PUBLIC kelo_settings)
# Debug builds may be pointed at the tests' update store and key (KELO_UPDATE_STORE,
# KELO_UPDATE_KEY); release builds never read them.
target_compile_definitions(kelo_settings PRIVATE $<$<CONFIG:Debug>:KELO_UPDATER_TEST_HOOKS>)
