#include "receiver/core/ReceiverHandOver.h"

#include "common/UniqueFd.h"
#include "receiver/core/ReceiverBundle.h"
#include "receiver/core/ReceiverOpenChannel.h"
#include "receiver/core/ReceiverSingleInstance.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace ReceiverHandOver {

namespace {

constexpr std::size_t maxDescriptionBytes = 65536;
constexpr int maxDepth = 8;
constexpr std::size_t maxURLBytes = 2048;

// The "endpoint" of the bundle's own service description, read without the
// strict JSON layer (it would load ICU into every hook command): a regular
// file of bounded size, shallow, an object whose "endpoint" is text. Anything
// else leaves the decision to the app, which reads the file strictly.
std::optional<std::string> serviceEndpoint()
{
    const auto bundle = ReceiverBundle::current();
    if (!bundle) return std::nullopt;
    const std::string path = ReceiverBundle::resourcesOf(*bundle) + "/receiver/service.json";
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes(maxDescriptionBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxDescriptionBytes) return std::nullopt;
    bytes.resize(got);
    bool tooDeep = false;
    const auto description = nlohmann::json::parse(
        bytes,
        [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > maxDepth) tooDeep = true;
            return !tooDeep;
        },
        false);
    if (tooDeep || !description.is_object()) return std::nullopt;
    const auto endpoint = description.find("endpoint");
    if (endpoint == description.end() || !endpoint->is_string()) return std::nullopt;
    return endpoint->get<std::string>();
}

std::vector<std::string> launchURLs(const ReceiverPersonality::Arguments& arguments)
{
    std::vector<std::string> urls;
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const auto& argument = arguments[index];
        if (argument.size() > maxURLBytes) continue;
        if (argument.starts_with("movra-receiver-prod://") || argument.starts_with("movra-desktop-receiver://")) {
            urls.push_back(argument);
        }
    }
    return urls;
}

} // namespace

bool handedOver(const ReceiverPersonality::Arguments& arguments)
{
    // A state directory given on the command line needs no description.
    const bool explicitRoot = ReceiverPersonality::contains(arguments, "--state-directory");
    const auto root = ReceiverSingleInstance::root(arguments, explicitRoot ? std::nullopt : serviceEndpoint(),
                                                   ReceiverPersonality::userHome());
    if (!root) return false;
    // No socket, no receiver: nothing to try.
    struct stat st {};
    if (::lstat((*root + "/" + std::string(ReceiverOpenChannel::socketName)).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    auto urls = launchURLs(arguments);
    const auto kind = urls.empty() ? ReceiverOpenChannel::Message::Kind::open : ReceiverOpenChannel::Message::Kind::urls;
    return ReceiverOpenChannel::post(*root, {kind, *root, std::move(urls)}, std::chrono::seconds(2));
}

} // namespace ReceiverHandOver
