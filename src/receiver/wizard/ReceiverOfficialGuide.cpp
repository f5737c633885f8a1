/*
 * Builds the addresses of two vendor documentation pages from the build's settings and turns a
 * guide object of the service into a Link with fixed Korean texts. link() takes from the service
 * just a host, a reason code and an attempt count. The finished Link keeps the host, and
 * Link::url() derives the address from that when it is needed.
 */
#include "receiver/wizard/ReceiverOfficialGuide.h"

#include "common/StrictJson.h"
#include "receiver/wizard/ReceiverWizardSettings.h"

#include <cstdint>

namespace ReceiverOfficialGuide {

const std::string& claudeSetup()
{
    // Built on the first call and kept until the program ends, so Link::url() can hand out the
    // reference.
    static const std::string url = "https://" + std::string(ReceiverWizardSettings::claudeDocsHost()) + "/docs/en/setup";
    return url;
}

const std::string& codexApp()
{
    static const std::string url = "https://" + std::string(ReceiverWizardSettings::codexDocsHost()) + "/docs/app";
    return url;
}

const std::string& Link::url() const
{
    return host == ReceiverConnectionWizard::Host::claude ? claudeSetup() : codexApp();
}

std::optional<std::string> claudeManualUpdate()
{
    std::string url = claudeSetup() + "#update-manually";
    if (!isWebURL(url))
        return std::nullopt;
    return url;
}

bool isWebURL(std::string_view text)
{
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme))
        return false;
    const std::string_view rest = text.substr(scheme.size());
    // For "a.b/c#d" this is 3 and the host is "a.b"; with no delimiter it is npos and substr takes
    // the whole rest.
    const std::size_t hostEnd = rest.find_first_of("/?#");
    const std::string_view host = rest.substr(0, hostEnd);
    if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '.')
        return false;
    // A colon or an at sign fails here too, so an address with a port or user name is refused.
    for (char c : host) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter && c != '.' && c != '-')
            return false;
    }
    for (char c : rest) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
            return false;
    }
    return true;
}

std::optional<Link> link(const nlohmann::json* value, ReceiverConnectionWizard::Host host)
{
    using namespace StrictJson;
    using ReceiverConnectionWizard::Host;
    const Json* object = StrictJson::object(value);
    const TextRule exact{.maxUtf16 = SIZE_MAX, .requireTrimmed = false, .allowEmpty = true};
    const std::optional<std::string> named = text(member(object, "host"), exact);
    const std::optional<std::string> reason = text(member(object, "reason"), exact);
    // The object must name the very host that was asked for.
    if (!named || *named != ReceiverConnectionWizard::rawValue(host) || !reason)
        return std::nullopt;

    // A count outside 1...99 is left out; the link still stands.
    const std::optional<std::int64_t> attempts = integral(member(object, "attempts"), 1, 99);
    // The blanks belong to the optional parts: 3 attempts give "3번 시도했지만 " and " 3번", no count
    // gives two empty strings, and the texts below read correctly both ways.
    const std::string tried = attempts ? std::to_string(*attempts) + "번 시도했지만 " : "";
    const std::string count = attempts ? " " + std::to_string(*attempts) + "번" : "";

    if (host == Host::codex && *reason == "codexAppUnverified")
        return Link{host, "Codex 앱 설치를 확인하지 못했습니다.", "Codex 앱 설치 확인 불가"};
    if (host == Host::claude && *reason == "pluginRefreshExhausted")
        return Link{host, "모브라 플러그인 자동 갱신을 " + tried + "마치지 못했습니다.",
                    "모브라 플러그인 자동 갱신" + count + " 실패"};
    if (host == Host::claude && *reason == "cliUpdateExhausted")
        return Link{host, "Claude Code 자동 업데이트를 " + tried + "마치지 못했습니다.",
                    "Claude Code 자동 업데이트" + count + " 실패"};
    if (host == Host::claude && *reason == "cliSourceUnknown")
        return Link{host, "Claude Code 설치 방식을 확인하지 못해 자동으로 업데이트할 수 없습니다.",
                    "Claude Code 설치 방식 확인 불가"};
    return std::nullopt;
}

} // namespace ReceiverOfficialGuide
