# Settings and reset, links, appearance and updates.
kelo_add_test(NAME shell_settings_test SOURCES settings_test.cpp LIBS kelo_shell)
kelo_add_test(NAME shell_links_test SOURCES links_test.cpp LIBS kelo_shell)
kelo_add_test(NAME shell_appearance_test SOURCES appearance_test.cpp
              LIBS kelo_shell kelo_fake_server LABELS net-local)
kelo_add_test(NAME shell_updates_test SOURCES updates_test.cpp
              LIBS kelo_shell kelo_fake_server LABELS net-local)
# The release script is tried against the updater.
target_compile_definitions(shell_updates_test PRIVATE KELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
