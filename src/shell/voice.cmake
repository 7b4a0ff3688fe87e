# The read-aloud and voice-choice commands, over the voice thread's library.
target_sources(kelo_shell PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/voice_commands.cpp)
target_link_libraries(kelo_shell PUBLIC kelo_voice_thread)
