# GLib for Unicode text handling.
target_link_libraries(kelo_shell PRIVATE PkgConfig::GLIB)
