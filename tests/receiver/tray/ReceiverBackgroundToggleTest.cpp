/*
 * Checks how the texts of the receiving switch are chosen, from the locale environment to the
 * finished wording. preferredLanguages() turns variables into an ordered list of tags, language()
 * narrows such a list to one supported language, and presentation() combines a list with the on or
 * off state. The steps are tested apart and share no state. The environment is passed in as a
 * lookup function, so the variables of the test process have no influence.
 */
#include "receiver/tray/ReceiverBackgroundToggle.h"

#include <gtest/gtest.h>

#include <map>

using namespace ReceiverBackgroundToggle;

// The order of the tags decides. For {"de", "zh-TW", "ko"}, de has no row, zh-TW gives zh-Hant,
// and ko is not reached. Case is ignored, and whole subtags are compared: kor does not count as
// ko. Chinese from TW, HK or MO, or marked Hant, is traditional, while bare zh and zh-CN are
// simplified. English is the answer when nothing matches, also for an empty list or tag.
TEST(ReceivingToggle, LanguageIsTheFirstTagWithARow)
{
    struct Case { std::vector<std::string> languages; std::string_view expected; };
    const Case cases[] = {
        {{}, "en"},
        {{"de-DE", "fr-CA"}, "fr"},
        {{"de-DE"}, "en"},
        {{"zh-TW"}, "zh-Hant"},
        {{"zh-Hant-HK"}, "zh-Hant"},
        {{"zh-HK"}, "zh-Hant"},
        {{"zh-MO"}, "zh-Hant"},
        {{"zh-CN"}, "zh-Hans"},
        {{"zh"}, "zh-Hans"},
        {{"zh-CN", "zh-TW"}, "zh-Hans"},
        {{"zh-CN", "ko"}, "zh-Hans"},
        {{"de", "zh-TW", "ko"}, "zh-Hant"},
        {{"KO-kr"}, "ko"},
        {{"ja-JP", "en"}, "ja"},
        {{"es-419"}, "es"},
        {{"eng"}, "en"},
        {{"kor", "pt-BR"}, "en"},
        {{""}, "en"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& tag : c.languages)
            trace += tag + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(language(c.languages), c.expected);
    }
}

TEST(ReceivingToggle, StoppedInEnglish)
{
    const Presentation stopped = presentation(false, {"en-US"});
    EXPECT_EQ(stopped, (Presentation{"Stopped", "Receiving stopped", Tone::stopped, "network.slash",
                                     "Turns receiving back on."}));
}

TEST(ReceivingToggle, ReceivingInKorean)
{
    const Presentation receiving = presentation(true, {"ko-KR"});
    EXPECT_EQ(receiving.title, "수신 중");
    EXPECT_EQ(receiving.accessibilityLabel, "수신 중");
    EXPECT_EQ(receiving.tone, Tone::accent);
    EXPECT_EQ(receiving.systemImage, "network");
    EXPECT_EQ(receiving.accessibilityHint, "누르면 수신을 끕니다. 글은 서버에 남고, 다시 켜면 이어서 처리합니다.");
}

// Each row pins three texts of one language, so a row that fell back to English or mixed up the
// two Chinese scripts would fail.
TEST(ReceivingToggle, EveryLanguageHasItsOwnTexts)
{
    struct Case { std::string tag; std::string on; std::string offLabel; std::string turnOn; };
    const Case cases[] = {
        {"ja", "受信中", "受信オフ", "受信をもう一度オンにします。"},
        {"zh-Hans", "接收中", "接收已关闭", "重新开启接收。"},
        {"zh-Hant", "接收中", "接收已關閉", "重新開啟接收。"},
        {"es", "Activa", "Recepción detenida", "Vuelve a activar la recepción."},
        {"fr", "Active", "Réception arrêtée", "Réactive la réception."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(presentation(true, {c.tag}).title, c.on);
        const Presentation off = presentation(false, {c.tag});
        EXPECT_EQ(off.accessibilityLabel, c.offLabel);
        EXPECT_EQ(off.accessibilityHint, c.turnOn);
    }
    EXPECT_EQ(presentation(true, {"fr"}).accessibilityHint,
              "Désactive la réception. Les messages restent sur le serveur et reprennent à la réactivation.");
    EXPECT_EQ(presentation(true, {"es"}).accessibilityLabel, "Recepción activa");
}

// "zh_TW:fr" is split at the colon and followed by LANG, whose charset is cut, giving zh-TW, fr,
// ko-KR. LC_ALL replaces LANG instead of going ahead of it. The C locale gives an empty list,
// which language() answers with English.
TEST(ReceivingToggle, PreferredLanguagesComeFromTheLocaleEnvironment)
{
    struct Case { const char* name; std::map<std::string, std::string> env; std::vector<std::string> expected; };
    const Case cases[] = {
        {"LANGUAGE list first", {{"LANGUAGE", "zh_TW:fr"}, {"LANG", "ko_KR.UTF-8"}}, {"zh-TW", "fr", "ko-KR"}},
        {"LC_ALL wins over LANG", {{"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "ko_KR.UTF-8"}}, {"ja-JP"}},
        {"C locale names nothing", {{"LANG", "C.UTF-8"}}, {}},
        {"modifier dropped", {{"LC_MESSAGES", "es_ES@euro"}}, {"es-ES"}},
        {"empty LANGUAGE entries skipped", {{"LANGUAGE", "::en"}}, {"en"}},
        {"nothing set", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has the shape of getenv: null for a variable that isn't set. The returned pointer refers
        // to the string inside c.env, which stays unchanged during the call.
        const auto lookup = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(preferredLanguages(lookup), c.expected);
    }
}
