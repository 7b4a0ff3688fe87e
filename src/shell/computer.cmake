# The computer-task loop's command bodies.
target_sources(kelo_shell PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/computer_commands.cpp)
target_link_libraries(kelo_shell PUBLIC kelo_computer_loop)
