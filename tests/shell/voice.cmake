# The read-aloud and voice-choice command bodies against the fake assistant server.
kelo_add_test(NAME shell_voice_commands_test SOURCES voice_commands_test.cpp
              LIBS kelo_shell kelo_fake_server LABELS net-local)
