/*
 * Reads the service's JSON into a Snapshot and answers questions about it. Snapshot::read works in
 * two grades: a broken mandatory field, item or identifier rejects the whole object, while a
 * broken version, source, candidate or change is dropped alone. The states, kinds and sources are
 * limited to the lists below, and the rest of the code compares those same strings. The predicates
 * such as allRequiredReady, problem and officialNeeded then decide which screen and which actions
 * are possible, and the item and candidate methods produce the text of its rows.
 */
#include "receiver/wizard/ReceiverHostPreparation.h"

#include "common/StrictJson.h"
#include "common/TextRules.h"
#include "receiver/wizard/ReceiverServiceText.h"

#include <algorithm>
#include <cmath>

namespace {

using Json = nlohmann::json;
using Snapshot = ReceiverHostPreparation::Snapshot;
using Item = ReceiverHostPreparation::Item;
using Candidate = ReceiverHostPreparation::Candidate;
using ReceiverConnectionWizard::Host;

// A state added here also needs a decision in problem(), in the two settled lists below and in the
// case chain of the panel.
constexpr std::array<std::string_view, 8> snapshotStates{
    "idle", "running", "ready", "userAction", "failed", "blocked", "unavailable", "busy"};
constexpr std::array<std::string_view, 7> phases{
    "checking", "downloading", "installing", "updating", "verifying", "preparingPlugin", "complete"};
constexpr std::array<std::string_view, 3> itemKinds{"desktopApplication", "cli", "sessionPlugin"};
constexpr std::array<std::string_view, 6> itemStates{
    "ready", "missing", "needsPreparation", "unknown", "notRequired", "blocked"};
// updateCommand, sourcePhrase and sourceLabel each treat these names separately, and a name they
// do not know gets their fallback.
constexpr std::array<std::string_view, 3> sources{"native", "homebrew", "npm"};
constexpr std::array<std::string_view, 2> changeKinds{"updated", "official"};

// This bounds the work before parsing. Since there are three kinds and repeats are refused, an
// accepted snapshot holds at most three items.
constexpr std::size_t maxItems = 8;
// Unlike maxItems this rejects nothing: entries beyond the sixth are simply not looked at.
constexpr std::size_t examinedCandidates = 6;
constexpr std::size_t maxPathCharacters = 512;
constexpr std::size_t maxVersionCharacters = 80;

using ReceiverServiceText::among;
using ReceiverServiceText::anyText;
using ReceiverServiceText::textAmong;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "+" is not a tail character, so "1.2.3-rc.1" passes but "1.2.3-rc.1+5" does not.
bool isTailCharacter(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

// Two to four dot-separated decimal numbers, optionally "-" or "+" and a tail of
// ASCII letters, digits, dots and hyphens.
bool versionShaped(std::string_view text)
{
    std::size_t at = 0;
    int numbers = 0;
    while (true) {
        const std::size_t start = at;
        while (at < text.size() && isDigit(text[at]))
            ++at;
        // Each round must consume at least one digit, which refuses an empty text, a leading dot
        // and "2.".
        if (at == start)
            return false;
        ++numbers;
        // After the fourth number a dot no longer continues the loop. "1.2.3.4.5" therefore stops
        // at the last dot and fails the "-" or "+" test below.
        if (at < text.size() && text[at] == '.' && numbers < 4) {
            ++at;
            continue;
        }
        break;
    }
    if (numbers < 2)
        return false;
    if (at == text.size())
        return true;
    if (text[at] != '-' && text[at] != '+')
        return false;
    ++at;
    if (at == text.size())
        return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), isTailCharacter);
}

// A malformed version gives the same result as an absent one, so callers need no separate error
// case.
std::optional<std::string> versionText(const Json* value)
{
    std::optional<std::string> text = anyText(value);
    if (!text || !versionShaped(*text))
        return std::nullopt;
    // The shape admits ASCII only, so bytes are the characters the person sees.
    if (text->size() > maxVersionCharacters)
        return std::nullopt;
    return text;
}

bool hexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the length of 36, hyphens at 8, 13, 18 and 23, and hex digits elsewhere; the UUID's
// version digits are not examined. Lower-casing makes the result comparable with the identifier
// from beginPrepare.
std::optional<std::string> lowerUuid(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    std::string lowered(text);
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        const char c = lowered[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return std::nullopt;
        } else if (!hexDigit(c)) {
            return std::nullopt;
        } else if (c >= 'A' && c <= 'F') {
            lowered[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

// Absent stays absent; present must be a UUID text, else the snapshot is invalid.
bool readIdentifier(const Json* object, std::string_view key, std::optional<std::string>& out)
{
    const Json* value = StrictJson::member(object, key);
    if (!value)
        return true;
    const std::optional<std::string> text = anyText(value);
    if (!text)
        return false;
    out = lowerUuid(*text);
    return out.has_value();
}

std::optional<Candidate> readCandidate(const Json& element)
{
    using namespace StrictJson;
    const std::optional<std::string> path = anyText(member(element, "path"));
    const std::optional<bool> selected = boolean(member(element, "selected"));
    // The path is put on screen, so control and format characters are refused. It must also be
    // absolute, as line() compares it with the home folder from its first character.
    if (!path || !selected || !path->starts_with("/") || TextRules::hasControlOrFormat(*path))
        return std::nullopt;
    const std::optional<std::size_t> characters = TextRules::graphemeCount(*path);
    if (!characters || *characters > maxPathCharacters)
        return std::nullopt;
    // A bad version or source empties just that field and the installation is still listed.
    return Candidate{*path, versionText(member(element, "version")),
                     textAmong(member(element, "source"), sources), *selected};
}

std::optional<Item> readItem(const Json& element)
{
    using namespace StrictJson;
    if (!element.is_object())
        return std::nullopt;
    std::optional<std::string> kind = textAmong(member(element, "kind"), itemKinds);
    const std::optional<bool> required = boolean(member(element, "required"));
    std::optional<std::string> state = textAmong(member(element, "state"), itemStates);
    // Returning nothing here makes Snapshot::read reject the whole object, because a skipped item
    // could hide something required.
    if (!kind || !required || !state)
        return std::nullopt;

    Item item{.kind = std::move(*kind), .required = *required, .state = std::move(*state)};
    item.version = versionText(member(element, "version"));
    // The remaining fields belong to the command-line tool; for other kinds they keep their empty
    // defaults even if the JSON contains them.
    if (item.kind != "cli")
        return item;

    item.source = textAmong(member(element, "source"), sources);
    item.minimumVersion = versionText(member(element, "minimumVersion"));
    item.updateCommand = textAmong(member(element, "updateCommand"), ReceiverHostPreparation::updateCommands);
    item.officialPathInUse = boolean(member(element, "officialPathInUse")).value_or(false);
    if (const Json* candidates = member(element, "candidates"); candidates && candidates->is_array()) {
        const std::size_t examined = std::min(candidates->size(), examinedCandidates);
        for (std::size_t i = 0; i < examined; ++i) {
            const Json& candidate = (*candidates)[i];
            // A skipped entry still uses up one of the six positions examined.
            if (!candidate.is_object())
                continue;
            if (std::optional<Candidate> read = readCandidate(candidate))
                item.candidates.push_back(std::move(*read));
        }
    }
    return item;
}

std::optional<ReceiverHostPreparation::CLIChange> readChange(const Json* value)
{
    using namespace StrictJson;
    const Json* change = object(value);
    std::optional<std::string> kind = textAmong(member(change, "kind"), changeKinds);
    std::optional<std::string> to = versionText(member(change, "to"));
    // Both parts are needed: changeNotice chooses its sentence by the kind and puts the version
    // into it.
    if (!kind || !to)
        return std::nullopt;
    return ReceiverHostPreparation::CLIChange{std::move(*kind), std::move(*to)};
}

// The kinds that must be present for the host, whatever the snapshot itself lists. The views point
// at literals and so outlive the returned vector.
std::vector<std::string_view> requiredKinds(Host host)
{
    if (host == Host::claude)
        return {"desktopApplication", "cli", "sessionPlugin"};
    return {"desktopApplication"};
}

std::string_view sourceLabel(const std::optional<std::string>& source)
{
    if (source == "native")
        return "공식 설치";
    if (source == "homebrew")
        return "Homebrew";
    if (source == "npm")
        return "npm";
    return "설치 방식 확인 불가";
}

} // namespace

std::optional<Snapshot> Snapshot::read(const nlohmann::json* value)
{
    using namespace StrictJson;
    const Json* object = StrictJson::object(value);
    if (!object)
        return std::nullopt;

    const std::optional<std::string> hostText = anyText(member(object, "host"));
    const std::optional<Host> host = hostText ? ReceiverConnectionWizard::hostFromRawValue(*hostText) : std::nullopt;
    std::optional<std::string> generation = anyText(member(object, "accountGeneration"));
    const std::optional<double> observedAtMs = number(member(object, "observedAtMs"));
    std::optional<std::string> state = textAmong(member(object, "state"), snapshotStates);
    std::optional<std::string> phase = textAmong(member(object, "phase"), phases);
    const std::optional<bool> canPrepare = boolean(member(object, "canPrepare"));
    // Written as a negated "greater than" so that a NaN is refused along with zero and negative
    // times; a NaN would defeat the ordering of snapshots by time.
    if (!host || !generation || generation->empty() || !observedAtMs || !(*observedAtMs > 0) || !state
        || !phase || !canPrepare)
        return std::nullopt;

    // Too many items reject the object before any element is looked at.
    const Json::array_t* items = list(member(object, "items"), maxItems);
    if (!items)
        return std::nullopt;

    Snapshot snapshot{.host = *host,
                      .generation = std::move(*generation),
                      .observedAtMs = *observedAtMs,
                      .state = std::move(*state),
                      .phase = std::move(*phase)};
    for (const Json& element : *items) {
        std::optional<Item> item = readItem(element);
        if (!item)
            return std::nullopt;
        // Uniqueness lets cli() return the first match without ambiguity.
        const bool repeated = std::any_of(snapshot.items.begin(), snapshot.items.end(),
                                          [&](const Item& earlier) { return earlier.kind == item->kind; });
        if (repeated)
            return std::nullopt;
        snapshot.items.push_back(std::move(*item));
    }

    if (!readIdentifier(object, "requestId", snapshot.requestID)
        || !readIdentifier(object, "operationId", snapshot.operationID))
        return std::nullopt;

    snapshot.cliChange = readChange(member(object, "cliChange"));
    snapshot.guide = ReceiverOfficialGuide::link(member(object, "guide"), snapshot.host);
    // These two are not limited to a list. An unknown value is kept and leads to the general
    // problem text when the state calls for that screen.
    snapshot.userAction = anyText(member(object, "userAction"));
    snapshot.failure = anyText(member(object, "failure"));

    static constexpr std::array<std::string_view, 5> settled{"ready", "running", "busy", "blocked", "unavailable"};
    // The service's permission counts only in the three states outside the list: "idle",
    // "userAction" and "failed". A true value sent with "running" becomes false.
    snapshot.canPrepare = *canPrepare && !among(settled, snapshot.state);
    return snapshot;
}

// Two checks are needed. The loop demands that each kind the host needs is listed, marked required
// and ready, so an empty list fails. The final test covers further required items: for Codex, a
// ready desktop app with a required but missing "cli" still gives false.
bool Snapshot::allRequiredReady() const
{
    for (std::string_view kind : requiredKinds(host)) {
        const bool satisfied = std::any_of(items.begin(), items.end(), [&](const Item& item) {
            return item.kind == kind && item.required && item.state == "ready";
        });
        if (!satisfied)
            return false;
    }
    return std::all_of(items.begin(), items.end(),
                       [](const Item& item) { return !item.required || item.state == "ready"; });
}

bool Snapshot::ready() const
{
    return state == "ready" && allRequiredReady();
}

// The pointer refers into items and is valid only while that vector is unchanged and the snapshot
// exists.
const Item* Snapshot::cli() const
{
    const auto it = std::find_if(items.begin(), items.end(), [](const Item& item) { return item.kind == "cli"; });
    return it == items.end() ? nullptr : &*it;
}

bool Snapshot::problem() const
{
    if (state == "failed" || state == "blocked" || state == "unavailable")
        return true;
    // Waiting for a plugin reload is no problem once the required items are ready, since the
    // person can then go on. Any other requested action is one.
    if (state == "userAction")
        return !(userAction == "reloadPlugins" && allRequiredReady());
    return false;
}

bool Snapshot::officialNeeded() const
{
    if (host != Host::claude)
        return false;
    const Item* tool = cli();
    if (tool && tool->state == "ready")
        return false;
    static constexpr std::array<std::string_view, 5> settled{"ready", "running", "busy", "blocked", "unavailable"};
    if (among(settled, state))
        return false;
    if (failure == "cliSourceUnsupported")
        return true;
    // A failed update leads to the official installation just for the two package managers. With a
    // "native" source the official one is already in use, so this gives false.
    return failure == "cliUpdateFailed" && tool && (tool->source == "homebrew" || tool->source == "npm");
}

bool Snapshot::cliFailed() const
{
    return failure == "cliSourceUnsupported" || failure == "cliUpdateFailed" || failure == "cliTimedOut" ||
           failure == "cliInstallFailed";
}

std::string Item::label() const
{
    if (state == "ready")
        return "준비됨";
    if (state == "missing")
        return "설치 필요";
    if (state == "needsPreparation")
        return "준비 필요";
    if (state == "notRequired")
        return "추가 설치 불필요";
    if (state == "blocked")
        return "조치 필요";
    // Stands for "unknown", the one item state not tested above.
    return "확인 필요";
}

std::string Item::summary() const
{
    // With minimum 2.1.0 and installed 2.0.5 this gives "2.1.0 이상 필요(지금 2.0.5)". If either version
    // is absent, the plain label is used.
    if (kind == "cli" && state == "needsPreparation" && minimumVersion && version)
        return *minimumVersion + " 이상 필요(지금 " + *version + ")";
    std::string text = label();
    if (version)
        text += " · " + *version;
    return text;
}

// An absent host gets the Codex names, because the comparison with Host::claude is then false.
std::string Item::title(std::optional<Host> forHost) const
{
    if (kind == "desktopApplication")
        return forHost == Host::claude ? "Claude Desktop" : "Codex";
    if (kind == "cli")
        return forHost == Host::claude ? "Claude Code" : "Codex CLI";
    return "모브라 플러그인";
}

std::string Candidate::line(std::string_view home) const
{
    std::string shown = path;
    // Only a whole leading folder counts as home: "/home/ann" is not inside "/home/an".
    while (home.size() > 1 && home.ends_with('/'))
        home.remove_suffix(1);
    // With home "/Users/me/" the slash is trimmed first, so "/Users/me/bin/claude" becomes
    // "~/bin/claude" and the folder itself becomes "~". An empty home or "/" shortens nothing;
    // otherwise every absolute path would count as inside it.
    if (!home.empty() && home != "/" && path.starts_with(home)
        && (path.size() == home.size() || path[home.size()] == '/'))
        shown = "~" + path.substr(home.size());
    shown += " · ";
    shown += version ? *version : "판 확인 불가";
    shown += " · ";
    shown += sourceLabel(source);
    return shown;
}
