add_subdirectory(src/extra)
