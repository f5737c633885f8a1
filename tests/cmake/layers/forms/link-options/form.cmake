target_link_options(platform_tool PRIVATE "${CMAKE_BINARY_DIR}/src/receiver/vocabulary/libwords.a")
add_dependencies(platform_tool words)
