# The command table, the dispatcher, the handlers, set-up, the greeting and the tray presence.
kelo_add_test(NAME commands_test
  SOURCES dispatcher_test.cpp greeting_test.cpp native_presence_test.cpp shortcut_test.cpp
          handlers_test.cpp setup_test.cpp
  LIBS kelo_shell)
