#pragma once

// The only way the desktop app reads, writes and removes the small JSON files
// it exchanges with the receiver service in "integrated-auth" under the
// receiver's state root. A fixed list of names; the state root and
// "integrated-auth" are the user's, exactly 0700; every file is a regular file
// of the user, exactly 0600, at most 65536 bytes, opened once without
// following a link and checked on the open descriptor; a write goes through an
// exclusive temporary file and a rename.
//
// A file that fails a check is never read, replaced or removed. The failure
// names the file and the reason, so that a file left with the wrong mode (after
// a restore, say) can be shown instead of quietly stopping the exchange.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ReceiverConsentStore final {
public:
    static constexpr std::size_t maximumBytes = 65536;
    static constexpr std::string_view directoryName = "integrated-auth";

    enum class Reason : std::uint8_t {
        notAllowed,   // a name outside the store's list
        tooLarge,     // over 65536 bytes
        wrongMode,    // not exactly 0600 (files) or 0700 (folders)
        wrongOwner,   // another user's
        notRegular,   // a FIFO, device, socket, or a file where a folder belongs
        symbolicLink,
        invalidJson,  // `remove`: the content is not JSON
        failed,       // any other system failure
    };
    // Every failure is "unsafe"; this says which file and why.
    struct Unsafe {
        std::string name; // the file's name, or the folder's for a folder
        Reason reason = Reason::failed;
        bool operator==(const Unsafe&) const = default;
    };

    explicit ReceiverConsentStore(std::string root) : root_(std::move(root)) {}

    const std::string& root() const { return root_; }

    static bool allowed(std::string_view name);
    static const std::vector<std::string_view>& allowedNames();

    // Creates (0700) and checks the state root and "integrated-auth".
    std::expected<void, Unsafe> prepare() const;
    // The whole content of an allowed file; absent when it does not exist.
    std::expected<std::optional<std::string>, Unsafe> read(std::string_view name) const;
    // Replaces an allowed file atomically; an existing file must itself pass
    // every check of `read` first.
    std::expected<void, Unsafe> write(std::string_view name, std::string_view data) const;
    // Reads an allowed file and replaces it atomically with what `next` makes
    // of its content (absent: no such file), unless `next` gives nothing;
    // true when it was replaced. The folder is opened once for both.
    using Next = std::function<std::optional<std::string>(const std::optional<std::string>&)>;
    std::expected<bool, Unsafe> replace(std::string_view name, const Next& next) const;
    // Removes an allowed JSON file only while it still holds every given key
    // with the given text; true when it was removed (or vanished meanwhile).
    std::expected<bool, Unsafe> remove(std::string_view name, const std::map<std::string, std::string>& matching) const;

    // Every allowed file that is present but fails its checks (or the folder
    // itself), for the diagnostics and the settings window to show.
    std::vector<Unsafe> inspect() const;
    // One line for a log or a diagnostics view.
    static std::string describe(const Unsafe& unsafe);

private:
    // An allowed file of an opened folder; none when it is missing.
    static std::expected<std::optional<std::string>, Unsafe> readIn(int folder, std::string_view name);
    std::string root_;
};
