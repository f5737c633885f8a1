#pragma once

// An application bundle laid out as Name.app/Contents/{Info.plist, MacOS/,
// Resources/, Helpers/}, with its information keys read from Info.plist with
// their value types kept.

#include "platform/PropertyList.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

class Bundle final {
public:
    enum class Error { missing, unreadable, badInfo };

    // Opens the bundle directory at `path` and reads Contents/Info.plist.
    static std::expected<Bundle, Error> open(const std::string& path);
    // The bundle whose Contents/MacOS holds `executablePath` (its third ancestor).
    static std::expected<Bundle, Error> containing(const std::string& executablePath);
    // The bundle of the running executable (/proc/self/exe).
    static std::expected<Bundle, Error> main();
    // The third ancestor of an executable path, or absent when it has fewer.
    static std::optional<std::string> bundlePathOf(std::string_view executablePath);

    const std::string& path() const { return path_; }
    const PropertyList::Dictionary& information() const { return information_; }
    std::optional<std::string> identifier() const;     // CFBundleIdentifier when text
    std::optional<std::string> executableName() const; // CFBundleExecutable when text
    // Contents/MacOS/<CFBundleExecutable>, when the key is a usable file name.
    std::optional<std::string> executablePath() const;
    std::string resourcesPath() const { return path_ + "/Contents/Resources"; }
    std::string helpersPath() const { return path_ + "/Contents/Helpers"; }
    std::string resource(std::string_view relative) const { return resourcesPath() + "/" + std::string(relative); }

    const PropertyList::Value* value(std::string_view key) const { return PropertyList::find(information_, key); }
    std::optional<std::string> text(std::string_view key) const { return PropertyList::text(information_, key); }
    std::optional<std::int64_t> integer(std::string_view key) const { return PropertyList::integer(information_, key); }
    std::optional<bool> boolean(std::string_view key) const { return PropertyList::boolean(information_, key); }

private:
    Bundle(std::string path, PropertyList::Dictionary information)
        : path_(std::move(path)), information_(std::move(information)) {}
    std::string path_;
    PropertyList::Dictionary information_;
};
