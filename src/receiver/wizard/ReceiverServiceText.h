#pragma once

// Readers shared by the wizard's readers of the service's status objects (the
// Claude plugin status and the host preparation snapshot): a text taken as it
// is and its membership in a fixed vocabulary.

#include "common/StrictJson.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ReceiverServiceText {

template <std::size_t N>
bool among(const std::array<std::string_view, N>& values, std::string_view value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Any JSON text, empty or untrimmed too; a vocabulary test is the caller's.
inline std::optional<std::string> anyText(const nlohmann::json* value)
{
    return StrictJson::text(value, StrictJson::TextRule{.maxUtf16 = SIZE_MAX, .requireTrimmed = false, .allowEmpty = true});
}

// A JSON text that is one of `values`.
template <std::size_t N>
std::optional<std::string> textAmong(const nlohmann::json* value, const std::array<std::string_view, N>& values)
{
    std::optional<std::string> text = anyText(value);
    if (text && among(values, *text))
        return text;
    return std::nullopt;
}

} // namespace ReceiverServiceText
