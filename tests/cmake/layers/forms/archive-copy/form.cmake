# A copy of another area's library outside the checkout and the build tree.
set(copy "${CMAKE_SOURCE_DIR}-outside/libcopy.a")
add_custom_command(OUTPUT "${copy}" COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:words>" "${copy}"
  DEPENDS words)
add_custom_target(copy_words DEPENDS "${copy}")
target_link_libraries(platform_tool PRIVATE "${copy}")
add_dependencies(platform_tool copy_words)
