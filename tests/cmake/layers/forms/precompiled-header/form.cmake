target_precompile_headers(platform PRIVATE <receiver/vocabulary/Word.h>)
