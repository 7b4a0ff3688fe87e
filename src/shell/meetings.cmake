# The meeting commands, over the meeting recorder's library.
target_sources(kelo_shell PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/meeting_commands.cpp)
target_link_libraries(kelo_shell PUBLIC kelo_meeting)
