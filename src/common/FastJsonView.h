#pragma once

// A value inside a text FastJsonReader has parsed, read where it lies instead
// of from a built tree, by the rules StrictJson applies to the tree: a member
// named twice gives its last value, integers and other numbers stay apart as
// the strict reader keeps them. Valid only during the call that hands it over.

#include "common/StrictJson.h"

#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

class FastJsonView final {
public:
    explicit FastJsonView(simdjson::dom::element element) : element_(element) {}

    bool isNull() const { return element_.type() == simdjson::dom::element_type::NULL_VALUE; }
    bool isObject() const { return element_.type() == simdjson::dom::element_type::OBJECT; }
    bool isArray() const { return element_.type() == simdjson::dom::element_type::ARRAY; }
    bool isString() const { return element_.type() == simdjson::dom::element_type::STRING; }

    // An object without members; false for anything else.
    bool emptyObject() const
    {
        simdjson::dom::object object;
        return element_.get_object().get(object) == simdjson::SUCCESS && object.begin() == object.end();
    }

    // The member's value; the last one when the name is written twice.
    std::optional<FastJsonView> member(std::string_view key) const
    {
        simdjson::dom::object object;
        if (element_.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
        std::optional<FastJsonView> found;
        for (const simdjson::dom::key_value_pair field : object) {
            if (field.key == key) found.emplace(field.value);
        }
        return found;
    }

    std::optional<std::string_view> string() const
    {
        std::string_view text;
        if (element_.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
        return text;
    }

    std::optional<bool> boolean() const
    {
        bool value = false;
        if (element_.get_bool().get(value) != simdjson::SUCCESS) return std::nullopt;
        return value;
    }

    // StrictJson::integral: an integer literal within the safe range, or any
    // other number with an integral value within it.
    std::optional<std::int64_t> integral() const
    {
        switch (element_.type()) {
        case simdjson::dom::element_type::INT64: {
            std::int64_t value = 0;
            if (element_.get_int64().get(value) != simdjson::SUCCESS) return std::nullopt;
            if (value < -StrictJson::maxSafeInteger || value > StrictJson::maxSafeInteger) return std::nullopt;
            return value;
        }
        case simdjson::dom::element_type::UINT64: {
            std::uint64_t value = 0;
            if (element_.get_uint64().get(value) != simdjson::SUCCESS) return std::nullopt;
            if (value > static_cast<std::uint64_t>(StrictJson::maxSafeInteger)) return std::nullopt;
            return static_cast<std::int64_t>(value);
        }
        case simdjson::dom::element_type::DOUBLE: {
            double value = 0;
            if (element_.get_double().get(value) != simdjson::SUCCESS) return std::nullopt;
            if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
            return StrictJson::floored(value);
        }
        default:
            return std::nullopt;
        }
    }

    // The elements of an array, in order; none for anything else.
    std::optional<simdjson::dom::array> array() const
    {
        simdjson::dom::array items;
        if (element_.get_array().get(items) != simdjson::SUCCESS) return std::nullopt;
        return items;
    }

private:
    simdjson::dom::element element_;
};
