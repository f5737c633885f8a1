target_include_directories(platform PRIVATE "${CMAKE_SOURCE_DIR}/src/receiver/vocabulary")
