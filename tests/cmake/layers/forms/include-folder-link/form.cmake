# A folder outside the checkout and the build tree that is src/receiver/vocabulary.
set(outside "${CMAKE_SOURCE_DIR}-outside")
file(REMOVE_RECURSE "${outside}")
file(MAKE_DIRECTORY "${outside}")
file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/receiver/vocabulary" "${outside}/words" SYMBOLIC)
target_include_directories(platform PRIVATE "${outside}/words")
