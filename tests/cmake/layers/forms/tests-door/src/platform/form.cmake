# A door of this area to another, which only a test goes through.
add_library(platform_door INTERFACE)
target_link_libraries(platform_door INTERFACE words)
