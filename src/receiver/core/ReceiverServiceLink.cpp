#include "receiver/core/ReceiverServiceLink.h"

#include "common/FastJsonReader.h"
#include "common/StrictJson.h"

#include <string.h>

namespace ReceiverServiceLink {

std::string requestLine(std::int64_t id, std::string_view method, const nlohmann::json& params)
{
    nlohmann::ordered_json object;
    object["id"] = id;
    object["method"] = std::string(method);
    object["params"] = params.is_object() ? params : nlohmann::json::object();
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// Status lines run to a megabyte; the quick reader keeps its buffers for the
// next line of the same thread.
FastJsonReader& reader()
{
    thread_local FastJsonReader reader;
    return reader;
}

Line classifyValue(StrictJson::Parsed object, const std::function<bool(std::int64_t)>& waiting)
{
    if (!object || !object->is_object()) return Dropped{};
    if (const auto id = StrictJson::exactInteger(StrictJson::member(*object, "id")); id && waiting(*id)) {
        Reply reply;
        reply.id = *id;
        const auto* error = StrictJson::member(*object, "error");
        if (error != nullptr && error->is_object()) {
            const auto* message = StrictJson::member(*error, "message");
            reply.outcome = Error{Error::Kind::service,
                                  message != nullptr && message->is_string() ? message->get<std::string>()
                                                                             : std::string(checkConnectionText)};
            return reply;
        }
        reply.errorWithoutObject = error != nullptr && !error->is_null();
        auto* result = object->find("result") != object->end() ? &(*object)["result"] : nullptr;
        reply.outcome = result != nullptr && result->is_object() ? std::move(*result) : nlohmann::json::object();
        return reply;
    }
    const auto* name = StrictJson::member(*object, "event");
    auto params = object->find("params");
    if (name == nullptr || !name->is_string() || params == object->end() || !params->is_object()) return Dropped{};
    return Event{name->get<std::string>(), std::move(*params)};
}

} // namespace

Line classify(std::string_view line, const std::function<bool(std::int64_t)>& waiting)
{
    return classifyValue(reader().read(line), waiting);
}

Line classify(std::string_view line, const std::function<bool(std::int64_t)>& waiting, const ReadAside& aside)
{
    std::any taken;
    auto read = reader().read(line, {aside.path, [&](const FastJsonView* value) { taken = aside.read(value); }});
    Line classified = classifyValue(std::move(read.value), waiting);
    if (!read.taken) return classified;
    // A reply or a dropped line never looks at "params"; another event gets
    // them whole.
    if (auto* event = std::get_if<Event>(&classified); event != nullptr) {
        if (event->name != aside.event) return classifyValue(reader().read(line), waiting);
        event->aside = std::move(taken);
    }
    return classified;
}

void feed(std::string& buffer, std::string_view chunk, const std::function<void(std::string_view)>& onLine)
{
    // Earlier calls left no line feed in `buffer`, so only the new chunk needs
    // a look: memrchr, since string_view's rfind walks a byte at a time and a
    // status line comes as a megabyte of chunks without one.
    const void* found = chunk.empty() ? nullptr : ::memrchr(chunk.data(), '\n', chunk.size());
    if (found == nullptr) {
        buffer.append(chunk);
    } else {
        const auto lastInChunk = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
        // The whole lines move out before any handler runs, so a handler that
        // touches the buffer cannot disturb the lines still to come.
        std::string whole;
        whole.swap(buffer);
        whole.append(chunk.substr(0, lastInChunk + 1));
        buffer.assign(chunk.substr(lastInChunk + 1));
        const std::string_view lines = whole;
        std::size_t start = 0;
        while (start < lines.size()) {
            const std::size_t end = lines.find('\n', start);
            onLine(lines.substr(start, end - start));
            start = end + 1;
        }
        // The room a long line grew to serves the next one: growing it anew,
        // chunk by chunk, would copy that line over again each time.
        if (whole.capacity() > buffer.capacity()) {
            whole.assign(buffer);
            buffer.swap(whole);
        }
    }
    if (buffer.size() > maxUnterminatedBytes) buffer.clear();
}

namespace {

struct Address {
    std::string_view scheme;
    // As written in the URL: an IPv6 literal keeps its brackets.
    std::string_view host;
    std::string_view bareHost;
};

// The scheme and host of an absolute hierarchical URL without spaces or
// control characters; user information, port, path, query and fragment are
// skipped.
std::optional<Address> address(std::string_view url)
{
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = url.substr(0, colon);
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(scheme.front())) return std::nullopt;
    for (const char c : scheme) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    Address found{scheme, {}, {}};
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        found.host = authority.substr(0, close + 1);
        found.bareHost = authority.substr(1, close - 1);
    } else {
        found.host = found.bareHost = authority.substr(0, authority.find(':'));
    }
    if (found.bareHost.empty()) return std::nullopt;
    return found;
}

} // namespace

bool openable(std::string_view url, bool review)
{
    const auto parts = address(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return review && parts->scheme == "http" && (parts->bareHost == "127.0.0.1" || parts->bareHost == "::1");
}

std::optional<std::string> webAddress(std::string_view url)
{
    const auto parts = address(url);
    if (!parts) return std::nullopt;
    return std::string(parts->scheme) + "://" + std::string(parts->host);
}

} // namespace ReceiverServiceLink
