/*
 * Encodes and strictly decodes an update offer, then works out from the offer, the running build
 * and the last announced build what to show. The optional result of read fits decode, and the
 * decoded offer feeds title and announceStep. Those two check the build and version again, because
 * an Offer can also be built without decode. No state is kept between calls, so the caller has to
 * remember which build was announced.
 */
#include "handshakes/DesktopUpdateOffer.h"

#include "common/JsonWrite.h"
#include "common/PrivateFiles.h"
#include "common/StrictJson.h"

#include <charconv>
#include <filesystem>

namespace DesktopUpdateOffer {

namespace {

constexpr std::string_view requiredText = "1";
// Deliberately loose: decode applies the tighter limits to each text itself, and the file size
// already bounds the length.
constexpr StrictJson::TextRule fileText{.maxUtf16 = maxFileBytes, .requireTrimmed = false, .allowEmpty = true};

// Empty text passes, so callers test for emptiness themselves.
bool digits(std::string_view text)
{
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

} // namespace

// Leading zeros are accepted, so "01.2.3" passes. "1.2." fails because the text left after the
// last dot is an empty part.
bool plainVersion(std::string_view version)
{
    int parts = 0;
    for (;;) {
        const auto dot = version.find('.');
        const std::string_view part = version.substr(0, dot);
        if (part.empty() || part.size() > 6 || !digits(part)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return parts == 3;
}

std::string encode(const Offer& offer)
{
    // The build is written as decimal text, not as a JSON number, because decode reads it back as
    // text.
    nlohmann::json value{{"version", offer.version}, {"build", std::to_string(offer.build)}};
    if (offer.required) value["required"] = requiredText;
    return JsonWrite::sorted(value).value_or(std::string());
}

std::optional<Offer> decode(std::optional<std::string_view> bytes, std::optional<std::uint64_t> currentBuild)
{
    if (!bytes || bytes->size() > maxFileBytes) return std::nullopt;
    const auto object = StrictJson::parseObject(*bytes);
    if (!object) return std::nullopt;
    // The presence of the key selects the exact key set, and its value must then be "1". An
    // optional update is expressed by leaving the key out.
    const bool required = StrictJson::member(*object, "required") != nullptr;
    if (required ? !StrictJson::exactKeys(*object, {"version", "build", "required"})
                 : !StrictJson::exactKeys(*object, {"version", "build"})) {
        return std::nullopt;
    }
    if (required && StrictJson::text(StrictJson::member(*object, "required"), fileText) != requiredText) {
        return std::nullopt;
    }
    auto version = StrictJson::text(StrictJson::member(*object, "version"), fileText);
    if (!version || !plainVersion(*version)) return std::nullopt;
    const auto buildText = StrictJson::text(StrictJson::member(*object, "build"), fileText);
    // Nine digits give at most 999999999, which fits the 64-bit build, so the conversion below
    // cannot overflow and its result needs no check.
    if (!buildText || buildText->empty() || buildText->size() > 9 || !digits(*buildText)) return std::nullopt;
    std::uint64_t build = 0;
    std::from_chars(buildText->data(), buildText->data() + buildText->size(), build);
    // Catches "0" and "000", which pass the digit test.
    if (build == 0) return std::nullopt;
    if (currentBuild && build <= *currentBuild) return std::nullopt;
    return Offer{.version = std::move(*version), .build = build, .required = required};
}

std::optional<std::string> title(const std::optional<Offer>& offer, std::uint64_t currentBuild)
{
    if (!offer || offer->build <= currentBuild || !plainVersion(offer->version)) return std::nullopt;
    return offer->version + (offer->required ? " 업데이트 필요" : " 새 판 있음") + " — 지금 재시작해 설치";
}

// With current build 100 and announced build 120, an hourly read of an optional offer 121 gives
// sheet, while offer 120 gives nothing.
AnnounceStep announceStep(const std::optional<Offer>& offer, std::optional<std::uint64_t> announced,
                          std::uint64_t currentBuild, FeedRead read)
{
    if (!offer || offer->build <= currentBuild || !plainVersion(offer->version)) return AnnounceStep::nothing;
    // Decided before the announced build is looked at, so a required offer is raised again on each
    // hourly read.
    if (offer->required) return read == FeedRead::hourly ? AnnounceStep::required : AnnounceStep::record;
    if (announced && *announced >= offer->build) return AnnounceStep::nothing;
    return read == FeedRead::hourly ? AnnounceStep::sheet : AnnounceStep::record;
}

Announcement announcement(const Offer& offer)
{
    return {.title = "모브라 " + offer.version + " 새 판이 있습니다",
            .detail = "지금 설치하면 모브라가 잠시 닫혔다가 새 판으로 다시 열립니다. 녹음 중에는 녹음이 끝난 뒤에 설치해 주세요.",
            .install = "지금 재시작해 설치",
            .later = "나중에"};
}

Announcement requiredAnnouncement(const Offer& offer)
{
    return {.title = "모브라 " + offer.version + " 업데이트가 필요합니다",
            .detail = "이 판으로는 모브라를 계속 쓸 수 없습니다. 업데이트하면 모브라가 잠시 닫혔다가 새 판으로 다시 열립니다. "
                      "녹음 중이면 녹음이 끝난 뒤에 설치해 주세요.",
            .install = "지금 업데이트",
            .later = {}};
}

Start start(bool recording)
{
    if (recording) return {.update = false, .title = "녹음 중에는 업데이트할 수 없습니다", .detail = "녹음이 끝난 뒤에 다시 눌러 주세요."};
    return {.update = true, .title = {}, .detail = {}};
}

std::optional<std::string> read(const std::string& stateRoot)
{
    // The file is read through the opened folder, so the folder that was checked is the one used.
    const auto root = PrivateFiles::openFinalDirectory(stateRoot, PrivateFiles::Modes::exact);
    if (!root) return std::nullopt;
    auto bytes = PrivateFiles::read(root->get(), fileName, maxFileBytes, PrivateFiles::Modes::exact);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::string> staleInstallation(std::string_view caches, std::string_view bundleIdentifier)
{
    constexpr std::string_view fixture = "com.movra.updater-fixture.";
    // The identifier becomes part of a path that is removed recursively, so only these exact names
    // or the restricted form below pass.
    bool allowed = bundleIdentifier == "com.movra.web-desktop.prod" || bundleIdentifier == "com.movra.web-desktop.dev";
    if (!allowed && bundleIdentifier.starts_with(fixture)) {
        const std::string_view name = bundleIdentifier.substr(fixture.size());
        allowed = !name.empty() && name.size() <= 40;
        // Without "/" or "." in the set, the name cannot add a path level or climb with "..".
        for (const char c : name) allowed = allowed && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    }
    // An empty or relative caches folder would put the folder off the root or the working folder.
    if (!allowed || !caches.starts_with('/')) return std::nullopt;
    std::string folder(caches);
    if (!folder.ends_with('/')) folder += '/';
    return folder + std::string(bundleIdentifier) + "/" + std::string(updateCacheFolder) + "/Installation";
}

bool clearStaleInstallation(std::string_view caches, std::string_view bundleIdentifier)
{
    const auto folder = staleInstallation(caches, bundleIdentifier);
    if (!folder) return false;
    std::error_code error;
    // remove_all takes a link itself away and never follows it.
    const auto removed = std::filesystem::remove_all(*folder, error);
    // A missing folder gives no error and a count of 0, hence false. The error is tested first
    // because a failed removal returns the largest count, not 0.
    return !error && removed > 0;
}

} // namespace DesktopUpdateOffer
