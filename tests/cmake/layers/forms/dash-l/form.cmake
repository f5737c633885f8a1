target_link_libraries(platform_tool PRIVATE -lwords)
target_link_directories(platform_tool PRIVATE "${CMAKE_BINARY_DIR}/src/receiver/vocabulary")
add_dependencies(platform_tool words)
