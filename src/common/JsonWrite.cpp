#include "common/JsonWrite.h"

#include "common/TextRules.h"

namespace JsonWrite {

namespace {

template <typename J>
bool textsValid(const J& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return TextRules::validUtf8(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::object:
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!TextRules::validUtf8(it.key()) || !textsValid(it.value())) return false;
        }
        return true;
    case nlohmann::json::value_t::array:
        for (const auto& element : value) {
            if (!textsValid(element)) return false;
        }
        return true;
    default:
        return true;
    }
}

} // namespace

// nlohmann's dump is compact with indent -1, keeps "/" as is and writes
// non-ASCII as UTF-8; nlohmann::json stores objects in a sorted map.
std::optional<std::string> sorted(const nlohmann::json& value)
{
    if (!textsValid(value)) return std::nullopt;
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> compact(const nlohmann::ordered_json& value)
{
    if (!textsValid(value)) return std::nullopt;
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace JsonWrite
