target_link_libraries(platform PRIVATE "${CMAKE_BINARY_DIR}/src/receiver/vocabulary/libwords.a")
add_dependencies(platform words)
