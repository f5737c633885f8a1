/*
 * Chooses the texts, tone and icon of the receiving toggle for a language and an on or off state.
 * The environment is turned into an ordered list of tags, language() reduces the list to one table
 * key, and presentation() copies that row's texts into the result. The overload without languages
 * runs this whole path, while the other takes a ready list. No state is kept, so each call to the
 * short overload reads the environment anew.
 */
#include "receiver/tray/ReceiverBackgroundToggle.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace ReceiverBackgroundToggle {

namespace {

// on and off are the visible titles, while onLabel and offLabel go to accessibility and may be
// longer, as in English "Stopped" and "Receiving stopped". turnOff and turnOn describe what a
// click does, so turnOff belongs to the receiving state.
struct Row {
    std::string_view key;
    std::string_view on;
    std::string_view off;
    std::string_view onLabel;
    std::string_view offLabel;
    std::string_view turnOff;
    std::string_view turnOn;
};

// The order matters in one place: row() falls back to index 1, which has to stay the English row.
// A new language needs a row here and a matching key in language().
constexpr std::array<Row, 7> rows{{
    {"ko", "수신 중", "수신 끔", "수신 중", "수신 끔",
     "누르면 수신을 끕니다. 글은 서버에 남고, 다시 켜면 이어서 처리합니다.", "누르면 수신을 다시 켭니다."},
    {"en", "Receiving", "Stopped", "Receiving", "Receiving stopped",
     "Turns receiving off. Messages stay on the server and continue when turned back on.",
     "Turns receiving back on."},
    {"ja", "受信中", "受信オフ", "受信中", "受信オフ",
     "受信をオフにします。メッセージはサーバーに残り、オンに戻すと続きから処理します。",
     "受信をもう一度オンにします。"},
    {"zh-Hans", "接收中", "接收关闭", "接收中", "接收已关闭",
     "关闭接收。消息保留在服务器上，重新开启后继续处理。", "重新开启接收。"},
    {"zh-Hant", "接收中", "接收關閉", "接收中", "接收已關閉",
     "關閉接收。訊息保留在伺服器上，重新開啟後繼續處理。", "重新開啟接收。"},
    {"es", "Activa", "Detenida", "Recepción activa", "Recepción detenida",
     "Desactiva la recepción. Los mensajes quedan en el servidor y continúan al reactivarla.",
     "Vuelve a activar la recepción."},
    {"fr", "Active", "Arrêtée", "Réception active", "Réception arrêtée",
     "Désactive la réception. Les messages restent sur le serveur et reprennent à la réactivation.",
     "Réactive la réception."},
}};

const Row& row(std::string_view key)
{
    for (const Row& candidate : rows) {
        if (candidate.key == key)
            return candidate;
    }
    return rows[1];
}

std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char c) {
        // Changes ASCII letters only, so the result does not depend on the process locale.
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return result;
}

// "zh_TW.UTF-8@variant" → "zh-TW"; the C locale names no language.
std::string tagOfLocale(std::string_view locale)
{
    // Cuts at the first dot or at sign; with neither, find_first_of returns npos and the whole
    // text stays.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX")
        return {};
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

} // namespace

std::string_view language(const std::vector<std::string>& languages)
{
    // The order of the list decides, not the order of the table. For {"de-DE", "zh-HK", "en"},
    // German matches nothing, then "zh-hk" gives zh-Hant and English is never looked at. A plain
    // "zh" or "zh-CN" gives zh-Hans.
    for (const std::string& original : languages) {
        const std::string tag = lower(original);
        if (tag.starts_with("zh")) {
            // The first Chinese tag decides between the two scripts.
            const bool traditional = tag.find("hant") != std::string::npos || tag.starts_with("zh-tw")
                || tag.starts_with("zh-hk") || tag.starts_with("zh-mo");
            return traditional ? "zh-Hant" : "zh-Hans";
        }
        // Compares the whole part before the first hyphen, so "ko-KR" matches as "ko" but a longer
        // code that merely begins with "ko" does not.
        const std::string base = tag.substr(0, tag.find('-'));
        for (std::string_view key : {"ko", "en", "ja", "es", "fr"}) {
            if (base == key)
                return key;
        }
    }
    return "en";
}

Presentation presentation(bool receiving, const std::vector<std::string>& languages)
{
    const Row& texts = row(language(languages));
    if (receiving)
        return {std::string(texts.on), std::string(texts.onLabel), Tone::accent, "network",
                std::string(texts.turnOff)};
    return {std::string(texts.off), std::string(texts.offLabel), Tone::stopped, "network.slash",
            std::string(texts.turnOn)};
}

Presentation presentation(bool receiving)
{
    return presentation(receiving, preferredLanguages([](const char* name) { return std::getenv(name); }));
}

std::vector<std::string> preferredLanguages(const std::function<const char*(const char*)>& environment)
{
    std::vector<std::string> tags;
    // An unset variable and an empty one look the same to the code below. The view points into the
    // environment's own storage, so tags are copied out before they are kept.
    auto value = [&](const char* name) -> std::string_view {
        const char* found = environment(name);
        return found ? std::string_view(found) : std::string_view();
    };
    std::string_view list = value("LANGUAGE");
    // Each round takes the text up to the next colon: "ko_KR::en" gives "ko-KR", skips the empty
    // entry, then gives "en". A trailing colon leaves an empty rest, which ends the loop.
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        if (std::string tag = tagOfLocale(list.substr(0, colon)); !tag.empty())
            tags.push_back(std::move(tag));
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string_view locale = value(name);
        if (locale.empty())
            continue;
        if (std::string tag = tagOfLocale(locale); !tag.empty())
            tags.push_back(std::move(tag));
        // The first variable with a value ends the search even when it yields no tag: with
        // LC_ALL=C and LANG=ko_KR.UTF-8, LANG is not consulted.
        break;
    }
    return tags;
}

} // namespace ReceiverBackgroundToggle
