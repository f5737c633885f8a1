target_link_libraries(platform PRIVATE "$<$<BOOL:1>:words>")
