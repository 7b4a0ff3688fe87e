# Chat, conversations, sign-in and briefs against the fake assistant server.
kelo_add_test(NAME shell_conversations_test SOURCES conversations_test.cpp
              LIBS kelo_shell kelo_fake_server LABELS net-local)
