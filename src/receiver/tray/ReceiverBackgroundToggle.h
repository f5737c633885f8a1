#pragma once

// The tray header's receiving toggle. Unlike the rest of the receiver, it speaks
// the person's preferred language (seven of them, English as the fallback).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverBackgroundToggle {

enum class Tone : std::uint8_t { accent, stopped };

struct Presentation {
    std::string title{};
    std::string accessibilityLabel{};
    Tone tone = Tone::accent;
    std::string systemImage{};
    std::string accessibilityHint{};

    bool operator==(const Presentation&) const = default;
};

// The table key for the preferred language tags, most preferred first.
std::string_view language(const std::vector<std::string>& languages);

Presentation presentation(bool receiving, const std::vector<std::string>& languages);
// With the person's preferred languages from the environment.
Presentation presentation(bool receiving);

// The person's preferred languages as tags ("ko-KR"), from LANGUAGE, then the
// first set of LC_ALL, LC_MESSAGES and LANG. `environment` looks a variable up.
std::vector<std::string> preferredLanguages(
    const std::function<const char*(const char*)>& environment);

} // namespace ReceiverBackgroundToggle
