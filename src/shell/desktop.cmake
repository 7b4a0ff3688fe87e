# Start-up, the command table, the handlers, the greeting and the tray's presence animation.
find_package(PNG REQUIRED)

# The presence sprite sheet is drawn at build time and compiled in as PNG bytes.
add_executable(kelo_make_sprite_sheet ${CMAKE_CURRENT_SOURCE_DIR}/sprites/make_sprite_sheet.cpp)
target_link_libraries(kelo_make_sprite_sheet PRIVATE PNG::PNG)
target_include_directories(kelo_make_sprite_sheet PRIVATE ${PROJECT_SOURCE_DIR}/src)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sprite_sheet.png ${CMAKE_CURRENT_BINARY_DIR}/sprite_sheet_data.cpp
  COMMAND kelo_make_sprite_sheet ${CMAKE_CURRENT_BINARY_DIR}/sprite_sheet.png
          ${CMAKE_CURRENT_BINARY_DIR}/sprite_sheet_data.cpp
  DEPENDS kelo_make_sprite_sheet
  COMMENT "Drawing the tray's presence sprite sheet")
target_sources(kelo_shell PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/sprite_sheet_data.cpp)
target_link_libraries(kelo_shell PUBLIC PNG::PNG)
# Bodies of commands that other areas provide.
target_link_libraries(kelo_shell PUBLIC kelo_voice)
