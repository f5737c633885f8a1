target_sources(platform PRIVATE "${CMAKE_SOURCE_DIR}/src/receiver/vocabulary/Word.c")
