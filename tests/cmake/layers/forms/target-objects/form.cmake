target_sources(platform PRIVATE $<TARGET_OBJECTS:word_parts>)
