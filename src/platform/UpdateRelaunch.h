#pragma once

// `DesktopUpdateRelaunch`: whether the app starts again after an update quit,
// and how a start after such a relaunch is told; `DesktopUpdateRelaunchNotice`:
// the one-time notice shown then. The start itself is the install helper's
// (UpdateInstall): it runs the bundle's executable directly with the relaunch
// argument and the app's own environment once the new build is in place.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace DesktopUpdateRelaunch {

inline constexpr std::string_view argument = "--movra-update-relaunch";

bool requested(std::span<const std::string> arguments);

// Relaunch only after a quit that went ahead, that the system did not ask
// for, with a receiver that was running and whose policy was read and says
// it is not paused.
bool shouldRelaunch(bool proceed, bool systemQuit, bool receiverWasRunning, std::optional<bool> paused);

} // namespace DesktopUpdateRelaunch

struct DesktopUpdateRelaunchNotice {
    static constexpr std::string_view title = "앱이 업데이트됐습니다";
    static constexpr std::string_view detail =
        "열려 있던 Claude 채팅은 /reload-plugins를 입력하거나 다시 시작해야 모브라 수신이 이어집니다.";
    static constexpr std::string_view button = "확인";

    bool pending = false;

    void launched(std::span<const std::string> arguments) { pending = DesktopUpdateRelaunch::requested(arguments); }
    // Once after a relaunch: the title and detail; none afterwards.
    std::optional<std::pair<std::string, std::string>> presented();
};
