# Shared state, preferences, session, log file, requests and voice status: GLib for Unicode
# text handling, and the real keychain for whoever builds the application.
target_link_libraries(kelo_shell PUBLIC kelo_keyring PRIVATE PkgConfig::GLIB)
