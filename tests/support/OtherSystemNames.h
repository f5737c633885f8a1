#pragma once

// Names of the desktop system the product was first made for, of its settings
// panes and of its own parts and places. No text shown on Linux, and no
// prompt a person pastes, may hold one: here they would send the person to
// things that do not exist. Matched as written, case included ("Mac" also
// catches "MacBook" and "MacOS").

#include <array>
#include <string_view>
#include <vector>

namespace OtherSystemNames {

inline constexpr std::array<std::string_view, 13> names{
    "Mac", "macOS", "키체인", "알림 센터", "시스템 설정", "시스템 환경설정", "개인정보 보호 및 보안",
    "로그인 항목", "Dock", "Finder", "응용 프로그램 폴더", "DMG", "디스크 이미지"};

// The names `text` holds, in the table's order; empty when it holds none.
inline std::vector<std::string_view> in(std::string_view text)
{
    std::vector<std::string_view> found;
    for (const std::string_view name : names)
        if (text.find(name) != std::string_view::npos) found.push_back(name);
    return found;
}

} // namespace OtherSystemNames
