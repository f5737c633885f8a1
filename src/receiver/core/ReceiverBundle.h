#pragma once

// The receiver app bundle as laid out on disk:
// <bundle>/Contents/{Info.plist, MacOS/<executable>, Resources/...}.
// Path logic only, so the command-line personalities need no other library.

#include <optional>
#include <string>
#include <string_view>

namespace ReceiverBundle {

// The running executable (/proc/self/exe); absent when it cannot be read.
std::optional<std::string> executablePath();
// The bundle that holds an executable at <bundle>/Contents/MacOS/<name>.
std::string bundleOf(std::string_view executable);
std::string resourcesOf(std::string_view bundle);
// The bundle of the running executable.
std::optional<std::string> current();

// Drops the last `count` path components ("/a/b/c", 1 -> "/a/b").
std::string parentPath(std::string_view path, int count = 1);
std::string lastComponent(std::string_view path);

} // namespace ReceiverBundle
