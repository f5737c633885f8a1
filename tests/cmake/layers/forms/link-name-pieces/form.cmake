target_link_libraries(platform PRIVATE "wo$<1:rds>")
