# Another area's code, copied into this area's part of the build tree.
configure_file("${CMAKE_SOURCE_DIR}/src/receiver/vocabulary/Part.c" Copied.c COPYONLY)
target_sources(platform PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/Copied.c")
