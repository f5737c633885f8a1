// The table of the texts that say what is true on Linux, and the check that
// keeps the other desktop system's names out of what both apps show.

#include "common/ShownTexts.h"
#include "support/OtherSystemNames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownTexts, NoTextOfTheTableNamesTheOtherSystem)
{
    for (const auto& entry : ShownTexts::table) {
        SCOPED_TRACE(std::string(entry.key));
        EXPECT_FALSE(entry.text.empty());
        EXPECT_TRUE(OtherSystemNames::in(entry.text).empty()) << entry.text;
    }
}

TEST(ShownTexts, TheCheckFindsEveryNameTheTextsOfTheOtherSystemHeld)
{
    struct Case {
        const char* text;
        std::vector<std::string_view> names;
    };
    const Case cases[] = {
        {"이 Mac에서 모브라 연결 시작", {"Mac"}},
        {"꺼짐 · macOS 시스템 설정에서 켤 수 있습니다", {"macOS", "시스템 설정"}},
        {"macOS 로그인 항목 열기", {"macOS", "로그인 항목"}},
        {"조용히 받음 · 알림 센터에만 쌓입니다", {"알림 센터"}},
        {"macOS 시스템 설정 → 개인정보 보호 및 보안 → 마이크에서", {"macOS", "시스템 설정", "개인정보 보호 및 보안"}},
        {"모브라를 디스크 이미지(DMG)나 내려받은 위치에서", {"DMG", "디스크 이미지"}},
        {"Finder에서 Movra Desktop을 응용 프로그램 폴더로 옮긴 뒤", {"Finder", "응용 프로그램 폴더"}},
        {"키체인에 저장된 연결 정보", {"키체인"}},
        {"Dock 배지", {"Dock"}},
        {"이 컴퓨터에서 모브라 연결 시작", {}},
        {"꺼짐 · 데스크톱 알림 설정에서 켤 수 있습니다", {}},
        {"키링 창이 열려 있다면 직접 닫아 주세요.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OtherSystemNames::in(c.text), c.names);
    }
}

} // namespace
