# The `prepare_voice` command, over the voice files and wake-phrase service.
target_sources(kelo_shell PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/wake_commands.cpp)
target_link_libraries(kelo_shell PUBLIC kelo_wake_service)
