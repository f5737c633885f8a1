#pragma once

#include <cstddef>
#include <string>

// One session's identifiers and a filler for texts of a given length, as the
// relay's tests of frames, wire and server all use them.
namespace RelaySessionSamples {

inline const std::string sessionUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string instanceHex = std::string(24, 'a') + std::string(24, '9');

inline std::string units(std::size_t count, char letter = 'a') { return std::string(count, letter); }

} // namespace RelaySessionSamples
