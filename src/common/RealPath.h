#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

// The canonical form of an existing path (links resolved), or nothing.
inline std::optional<std::string> realPath(const std::string& path)
{
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}
