target_compile_options(platform PRIVATE -include "${CMAKE_SOURCE_DIR}/src/receiver/vocabulary/Word.h")
