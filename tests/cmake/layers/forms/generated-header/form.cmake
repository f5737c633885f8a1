file(WRITE "${CMAKE_BINARY_DIR}/src/platform/Generated2.h" "#include \"receiver/vocabulary/Word.h\"\n")
