#pragma once

// The leak check at exit of every program of the sanitizer tree
// (ExitLeakCheck.cpp): LeakSanitizer's own suppressions match a library
// anywhere in a leak's stack, so excusing a library's leaks that way also
// excuses ours on each path the library calls into us. A leak is excused here
// only when a listed library allocated the block itself.

#include <string>
#include <string_view>

namespace ExitLeakCheck {

// The leak report without the leaks that an excused library allocated, its
// summary counting what is left; empty when nothing is left. `excused`, when
// given, counts the leaks left out.
std::string withoutExcusedLeaks(std::string_view report, int* excused = nullptr);

} // namespace ExitLeakCheck
