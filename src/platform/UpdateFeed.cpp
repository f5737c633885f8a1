/*
 * Turns a signed XML feed into a list of Items. read checks the size and the signature and hands
 * only the verified body to parse, which loads it with pugixml and walks the nodes in order. The
 * result is all or nothing: one unexpected node, attribute or value fails the whole feed. parse
 * itself checks no signature, so whoever calls it directly must have done that first.
 */
#include "platform/UpdateFeed.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace UpdateFeed {

namespace {

// parse stores each value under its index here and reads it back by number, so a change of order
// or a new name must be made in both places.
constexpr std::array<std::string_view, 6> itemAttributes{"build", "version", "critical", "url", "length", "signature"};

// Accepts one spelling per number: "0" and "42" pass, "042", "+42" and an empty text do not.
// Nineteen digits are at most 9999999999999999999, which fits 64 bits, so the value cannot
// overflow.
std::optional<std::uint64_t> decimal(std::string_view text)
{
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

const char* describe(Error error)
{
    switch (error) {
    case Error::unsigned_: return "the feed carries no signature";
    case Error::badSignature: return "the feed's signature does not verify";
    case Error::tooLarge: return "the feed is too large";
    case Error::notXml: return "the feed is not well-formed XML";
    case Error::badFeed: return "the feed breaks its format";
    }
    return "unknown";
}

std::expected<std::vector<Item>, Error> read(std::string_view signedFeed, const UpdateSignature::PublicKey& key)
{
    // The size is checked before the signature, so an oversized feed costs no verification.
    if (signedFeed.size() > maxBytes) return std::unexpected(Error::tooLarge);
    auto body = UpdateSignature::verifiedFeed(signedFeed, key);
    // Whatever else verifiedFeed reports is passed on as a missing signature.
    if (!body) return std::unexpected(body.error() == UpdateSignature::Error::badSignature ? Error::badSignature
                                                                                              : Error::unsigned_);
    return parse(*body);
}

std::expected<std::vector<Item>, Error> parse(std::string_view body)
{
    if (body.size() > maxBytes) return std::unexpected(Error::tooLarge);
    // pugixml hands out names and values as C strings, so a zero byte inside one would silently
    // cut off what follows it.
    if (body.find('\0') != std::string_view::npos) return std::unexpected(Error::notXml);
    // pugixml never loads an outside entity, but a document type has no place
    // in a feed at all, nor has an entity declaration.
    if (body.find("<!DOCTYPE") != std::string_view::npos || body.find("<!ENTITY") != std::string_view::npos)
        return std::unexpected(Error::badFeed);
    // Comments, processing instructions and the declaration are skipped;
    // text and CDATA are kept, so that any of them in the feed is refused.
    pugi::xml_document document;
    // White space between elements makes no node, as parse_ws_pcdata is not set, so an indented
    // feed passes the checks for stray content below.
    const unsigned options = pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_cdata;
    // The encoding is fixed, so pugixml does not guess it from the first bytes. load_buffer works
    // on its own copy and leaves body unchanged.
    const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
    if (!parsed) return std::unexpected(Error::notXml);

    pugi::xml_node root;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_declaration) continue;
        // A second top-level element is refused here because root is already set.
        if (node.type() != pugi::node_element || root) return std::unexpected(Error::badFeed);
        root = node;
    }
    if (!root || std::strcmp(root.name(), "movra-update-feed") != 0) return std::unexpected(Error::badFeed);
    const pugi::xml_attribute version = root.first_attribute();
    if (!version || std::strcmp(version.name(), "version") != 0 || std::strcmp(version.value(), "1") != 0
        || version.next_attribute())
        return std::unexpected(Error::badFeed);

    std::vector<Item> items;
    for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element || std::strcmp(node.name(), "item") != 0 || node.first_child())
            return std::unexpected(Error::badFeed);
        // Checked before the item is read: 64 items pass, the 65th fails the feed.
        if (items.size() == maxItems) return std::unexpected(Error::tooLarge);
        // Null marks an attribute that was not seen; one written as empty gives a pointer to "".
        // The pointers belong to document, so the texts are copied into the Item.
        std::array<const char*, itemAttributes.size()> values{};
        for (pugi::xml_attribute attribute = node.first_attribute(); attribute; attribute = attribute.next_attribute()) {
            const auto known = std::ranges::find(itemAttributes, std::string_view(attribute.name()));
            if (known == itemAttributes.end()) return std::unexpected(Error::badFeed);
            auto& slot = values[static_cast<std::size_t>(known - itemAttributes.begin())];
            // pugixml does not refuse a repeated attribute, so a filled slot is how a duplicate is
            // noticed.
            if (slot) return std::unexpected(Error::badFeed);
            slot = attribute.value();
            if (std::strlen(slot) > maxTextBytes) return std::unexpected(Error::badFeed);
        }
        if (std::ranges::any_of(values, [](const char* value) { return value == nullptr; }))
            return std::unexpected(Error::badFeed);
        Item item;
        item.build = values[0];
        item.version = values[1];
        const std::string_view critical = values[2];
        if (critical != "true" && critical != "false") return std::unexpected(Error::badFeed);
        item.critical = critical == "true";
        item.url = values[3];
        const auto length = decimal(values[4]);
        // With the limit of 1 << 30, a length of 1073741824 still passes and 1073741825 does not.
        if (!length || *length == 0 || *length > maxArchiveBytes) return std::unexpected(Error::badFeed);
        item.length = *length;
        const auto signature = UpdateSignature::decodeSignature(values[5]);
        if (!signature) return std::unexpected(Error::badFeed);
        item.signature = *signature;
        // An attribute such as build="" gets past the null check above and is caught here.
        if (item.build.empty() || item.version.empty() || item.url.empty()) return std::unexpected(Error::badFeed);
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace UpdateFeed
