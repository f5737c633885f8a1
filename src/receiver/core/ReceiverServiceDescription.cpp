/*
 * Loads one small JSON file from the resource directory, treating a missing, oversized or
 * malformed file alike as absent.
 */
#include "receiver/core/ReceiverServiceDescription.h"

#include "common/StrictJson.h"

#include <fstream>
#include <string>

namespace ReceiverServiceDescription {

std::optional<nlohmann::json> read(std::string_view resources)
{
    constexpr std::size_t maxBytes = 65536;
    std::string path(resources);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::ifstream in(path + "/receiver/service.json", std::ios::binary);
    if (!in) return std::nullopt;
    // The spare byte reveals an oversized file: 65536 bytes pass, while a read that yields 65537
    // is refused.
    std::string bytes(maxBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > maxBytes) return std::nullopt;
    bytes.resize(got);
    return StrictJson::parseObject(bytes);
}

} // namespace ReceiverServiceDescription
