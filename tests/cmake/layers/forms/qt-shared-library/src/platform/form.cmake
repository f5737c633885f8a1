# Qt reached through a target defined outside src/.
add_library(platform_shared SHARED Shared.c)
target_link_libraries(platform_shared PRIVATE outside_qt)
