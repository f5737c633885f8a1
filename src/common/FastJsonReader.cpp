#include "common/FastJsonReader.h"

#include "common/ByteScan.h"
#include "common/FastJsonView.h"

#include <simdjson.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = StrictJson::Json;
namespace dom = simdjson::dom;

// `step` counts the aside path's names matched so far; offPath marks a value
// outside the path.
constexpr std::size_t offPath = static_cast<std::size_t>(-1);

// Builds the value as the strict reader would: a repeated key keeps its last
// value; an integer literal is unsigned unless it is negative; a container
// past the bound fails, so the strict reader gives the refusal.
class Builder final {
public:
    Builder(std::string_view bytes, const FastJsonReader::Aside* aside) : bytes_(bytes), aside_(aside) {}

    bool build(const dom::element& element, Json& into, std::size_t depth, std::size_t step)
    {
        if (step != offPath && step == aside_->path.size()) {
            // Left to the caller, whose reading the bound must still hold.
            if (!withinDepth(element, depth)) return false;
            into = nullptr;
            return true;
        }
        switch (element.type()) {
        case dom::element_type::OBJECT: {
            dom::object object;
            if (depth > StrictJson::maxDepth || element.get_object().get(object) != simdjson::SUCCESS) return false;
            into = Json::object();
            auto& members = into.get_ref<Json::object_t&>();
            const bool below = step != offPath && step < aside_->path.size();
            for (const dom::key_value_pair field : object) {
                // Keys often come sorted, and then the hint saves the search.
                // A key met again keeps its place and takes the new value.
                auto member = members.emplace_hint(members.end(), field.key, nullptr);
                const std::size_t next = below && field.key == aside_->path[step] ? step + 1 : offPath;
                if (!build(field.value, member->second, depth + 1, next)) return false;
            }
            return true;
        }
        case dom::element_type::ARRAY: {
            dom::array array;
            if (depth > StrictJson::maxDepth || element.get_array().get(array) != simdjson::SUCCESS) return false;
            into = Json::array();
            auto& items = into.get_ref<Json::array_t&>();
            items.reserve(array.size());
            for (const dom::element item : array) {
                if (!build(item, items.emplace_back(), depth + 1, offPath)) return false;
            }
            return true;
        }
        case dom::element_type::STRING: {
            std::string_view text;
            if (element.get_string().get(text) != simdjson::SUCCESS) return false;
            into = std::string(text);
            return true;
        }
        case dom::element_type::INT64: {
            std::int64_t value = 0;
            if (element.get_int64().get(value) != simdjson::SUCCESS) return false;
            if (value < 0) {
                into = static_cast<Json::number_integer_t>(value);
                return true;
            }
            if (value == 0 && negativeZero()) return false;
            into = static_cast<Json::number_unsigned_t>(value);
            return true;
        }
        case dom::element_type::UINT64: {
            std::uint64_t value = 0;
            if (element.get_uint64().get(value) != simdjson::SUCCESS) return false;
            into = static_cast<Json::number_unsigned_t>(value);
            return true;
        }
        case dom::element_type::DOUBLE: {
            double value = 0;
            if (element.get_double().get(value) != simdjson::SUCCESS) return false;
            into = static_cast<Json::number_float_t>(value);
            return true;
        }
        case dom::element_type::BOOL: {
            bool value = false;
            if (element.get_bool().get(value) != simdjson::SUCCESS) return false;
            into = value;
            return true;
        }
        case dom::element_type::NULL_VALUE:
            into = nullptr;
            return true;
        }
        return false;
    }

private:
    // Whether every container in `element`, empty ones too, lies within the bound.
    static bool withinDepth(const dom::element& element, std::size_t depth)
    {
        dom::array array;
        if (element.get_array().get(array) == simdjson::SUCCESS) {
            if (depth > StrictJson::maxDepth) return false;
            for (const dom::element item : array) {
                if (!withinDepth(item, depth + 1)) return false;
            }
            return true;
        }
        dom::object object;
        if (element.get_object().get(object) == simdjson::SUCCESS) {
            if (depth > StrictJson::maxDepth) return false;
            for (const dom::key_value_pair field : object) {
                if (!withinDepth(field.value, depth + 1)) return false;
            }
        }
        return true;
    }

    // "-0" written as an integer is a signed integer to the strict reader,
    // and the quick parser cannot tell it from "0". Asked only when a zero
    // integer turns up; a "-0" inside a text also counts, which costs only
    // speed.
    bool negativeZero()
    {
        if (!negativeZero_) {
            negativeZero_ = false;
            for (auto at = bytes_.find("-0"); at != std::string_view::npos; at = bytes_.find("-0", at + 1)) {
                const char next = at + 2 < bytes_.size() ? bytes_[at + 2] : ' ';
                if ((next < '0' || next > '9') && next != '.' && next != 'e' && next != 'E') {
                    negativeZero_ = true;
                    break;
                }
            }
        }
        return *negativeZero_;
    }

    std::string_view bytes_;
    const FastJsonReader::Aside* aside_;
    std::optional<bool> negativeZero_;
};

} // namespace

struct FastJsonReader::State {
    dom::parser parser;
    std::vector<char> padded;
};

FastJsonReader::FastJsonReader() : state_(std::make_unique<State>())
{
    // The quick parser counts the top level as 1 and refuses a depth equal to
    // its limit, so past the bound it stops early and the strict reader
    // answers. Should this fail, the first parse allocates with the library's
    // own limit and the builder still keeps the bound.
    [[maybe_unused]] const auto allocated =
        state_->parser.allocate(dom::MINIMAL_DOCUMENT_CAPACITY, StrictJson::maxDepth + 1);
}

FastJsonReader::~FastJsonReader() = default;

StrictJson::Parsed FastJsonReader::read(std::string_view bytes)
{
    return quick(bytes, nullptr).value;
}

FastJsonReader::Parted FastJsonReader::read(std::string_view bytes, const Aside& aside)
{
    return quick(bytes, &aside);
}

FastJsonReader::Parted FastJsonReader::quick(std::string_view bytes, const Aside* aside)
{
    // Bytes below 0x20 (white space other than a space, or a control character
    // the strict reader refuses in its own words) take the strict path. The
    // quick parser checks UTF-8 by the same rule as the strict reader, over
    // the whole text, so ill-formed UTF-8 reaches the strict reader as well.
    if (!ByteScan::scan(bytes).control) {
        auto& padded = state_->padded;
        if (padded.size() < bytes.size() + simdjson::SIMDJSON_PADDING) padded.resize(bytes.size() + simdjson::SIMDJSON_PADDING);
        if (!bytes.empty()) std::memcpy(padded.data(), bytes.data(), bytes.size());
        dom::element document;
        Json root;
        Builder builder(bytes, aside);
        if (state_->parser.parse(padded.data(), bytes.size(), false).get(document) == simdjson::SUCCESS
            && builder.build(document, root, 1, aside != nullptr ? 0 : offPath)) {
            if (aside == nullptr) return {std::move(root), false};
            // The value the tree would hold at the path: each name's last.
            std::optional<FastJsonView> at{document};
            for (const std::string_view name : aside->path) {
                if (!at) break;
                at = at->member(name);
            }
            aside->take(at ? &*at : nullptr);
            return {std::move(root), true};
        }
    }
    return {StrictJson::read(bytes), false};
}
