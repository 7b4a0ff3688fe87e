# The chat, conversation, account and news commands: their bodies, and the conversation side
# they call.
target_sources(kelo_shell PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/conversation_commands.cpp)
target_link_libraries(kelo_shell PUBLIC kelo_conversations)
