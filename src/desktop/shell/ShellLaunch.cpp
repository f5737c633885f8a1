/*
 * Sorts command-line arguments into launch flags and URLs, and carries the URLs between processes
 * as one line of JSON. A launch goes through fromArguments, forLaunch and encode, and the
 * receiving side reads the line with decode. Size and count limits are shared by both ends.
 */
#include "desktop/shell/ShellLaunch.h"

#include "common/StrictJson.h"
#include "common/TextRules.h"

ShellLaunch ShellLaunch::fromArguments(const std::vector<std::string>& arguments)
{
    ShellLaunch launch;
    for (const auto& argument : arguments) {
        if (argument == loginArgument) {
            launch.atLogin = true;
        } else if (argument == updateRelaunchArgument) {
            launch.updateRelaunch = true;
        } else if (argument == updateForegroundArgument) {
            launch.updateForeground = true;
        } else if (!argument.starts_with("-") && argument.find(':') != std::string::npos
                   && launch.urls.size() < ShellHandOver::maxUrls && argument.size() <= ShellHandOver::maxUrlBytes) {
            // A 33rd URL, or one over 4096 bytes, is skipped and the launch continues, whereas
            // decode refuses the whole message over one bad entry.
            launch.urls.push_back(argument);
        }
    }
    // Only as part of a relaunch.
    launch.updateForeground = launch.updateForeground && launch.updateRelaunch;
    return launch;
}

namespace ShellHandOver {

std::optional<Message> forLaunch(const ShellLaunch& launch)
{
    // This holds even when the login launch carries URLs.
    if (launch.atLogin) return std::nullopt;
    return Message{launch.urls};
}

std::string encode(const Message& message)
{
    StrictJson::Json object{{"urls", message.urls}};
    return object.dump() + "\n";
}

std::optional<Message> decode(std::string_view line)
{
    // Checked before parsing, so an overlong line costs no JSON work.
    if (line.size() > maxLineBytes) return std::nullopt;
    const auto parsed = StrictJson::parseObject(line);
    if (!parsed || !StrictJson::exactKeys(*parsed, {"urls"})) return std::nullopt;
    const auto* urls = StrictJson::list(StrictJson::member(*parsed, "urls"), maxUrls);
    if (!urls) return std::nullopt;
    Message message;
    for (const auto& url : *urls) {
        // The type test has to precede get_ref, which needs a string.
        if (!url.is_string()) return std::nullopt;
        const auto& text = url.get_ref<const std::string&>();
        if (text.empty() || text.size() > maxUrlBytes || TextRules::hasControlOrFormat(text)) return std::nullopt;
        message.urls.push_back(text);
    }
    return message;
}

} // namespace ShellHandOver
