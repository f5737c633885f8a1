#pragma once

// A child that a test starts with an environment of its own still runs under
// the run's sanitizer settings: where its reports go, its suppressions and the
// runtime's workarounds (scripts/lib/trees.sh). Without them a sanitized
// receiver fell back to the runtime's defaults, whose leak check at exit now
// and then dies on a library's thread storage. The run's time scale
// (TimeScale.h) goes along, for the test scripts such a child runs, and so
// does Mesa's choice of a drawer that makes no code at run time, which the
// full unwind of each allocation needs (trees.sh).

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace SanitizerEnvironment {

inline std::vector<std::pair<std::string, std::string>> variables()
{
    std::vector<std::pair<std::string, std::string>> found;
    for (const char* name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH", "MOVRA_TEST_TIME_SCALE",
          "GALLIUM_DRIVER", "DRAW_USE_LLVM"}) {
        if (const char* value = std::getenv(name)) found.emplace_back(name, value);
    }
    return found;
}

// `table` with the sanitizer settings added.
inline std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> table)
{
    for (auto& variable : variables()) table.emplace_back(std::move(variable));
    return table;
}

} // namespace SanitizerEnvironment
