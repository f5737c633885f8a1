/*
 * Lays out an app bundle on disk for a test and reads back what the programs run from it logged. A
 * test picks BundleOptions and constructs a Bundle, which writes all files at once. Scenarios then
 * go into the script folder, and the logs are read from that same folder. The readers open their
 * file afresh on every call, so a test can poll them while a service is still writing. Everything
 * lies below one temporary directory that the Bundle owns, so paths taken from it are good only
 * while the Bundle lives.
 */
#pragma once

// A receiver bundle in a temporary folder, inside an outer desktop app, with
// the stand-in service and host scripts in place of the real node programs.

#include "receiver/core/ReceiverEndpoints.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ReceiverTest {

namespace fs = std::filesystem;

inline std::string fixture(const std::string& name)
{
    return std::string(MOVRA_SOURCE_DIR) + "/tests/fixtures/receiver-service/" + name;
}

inline void writeText(const fs::path& path, const std::string& text)
{
    // An ofstream creates no folders, so the parents must exist before it opens the file.
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the caller goes on. Earlier content is replaced.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as an empty string, the same as an empty one.
inline std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A missing file gives an empty list, so a poll may start before the first entry is written. Each
// line must be one whole JSON value, otherwise parse throws.
inline std::vector<nlohmann::json> readLines(const fs::path& path)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// A property list with string, Boolean and integer values.
inline std::string plist(const std::map<std::string, nlohmann::json>& keys)
{
    // Keys and strings go in unescaped, so they must hold no XML markup characters such as & or <.
    // The map sorts its keys, which makes the output order fixed.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : keys) {
        text += "  <key>" + key + "</key>\n";
        if (value.is_boolean()) text += value.get<bool>() ? "  <true/>\n" : "  <false/>\n";
        else if (value.is_number_integer()) text += "  <integer>" + std::to_string(value.get<long long>()) + "</integer>\n";
        else text += "  <string>" + value.get<std::string>() + "</string>\n";
    }
    return text + "</dict>\n</plist>\n";
}

class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        // mkdtemp replaces the six X's in place, so it needs a writable buffer and not a literal.
        std::string pattern = (fs::temp_directory_path() / "movra-core-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Two copies would both remove the same folder. This makes a Bundle uncopyable too.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The defaults agree with each other: identifier and endpoint equal the two MovraReceiver keys in
// outer. Changing one side alone yields a mismatched pair.
struct BundleOptions {
    std::string identifier = "com.movra.desktop-receiver";
    // With nullopt, service.json has no endpoint key at all, unlike an empty string.
    std::optional<std::string> endpoint = std::string(ReceiverEndpoints::development());
    std::string environment = "dev";
    // When false, no executable or modules are copied and assembled has no effect.
    bool withExecutable = false;
    // The executable and its modules come from the assembled product bundle
    // (build/bundle) instead of the build tree.
    bool assembled = false;
    bool withNode = true;
    // The outer desktop app's information keys; absent: no outer Info.plist.
    std::optional<std::map<std::string, nlohmann::json>> outer = std::map<std::string, nlohmann::json>{
        {"CFBundleIdentifier", "com.movra.web-desktop.dev"},
        {"CFBundleVersion", "123"},
        {"MovraEmbeddedReceiver", true},
        {"MovraReceiverBundleIdentifier", "com.movra.desktop-receiver"},
        {"MovraReceiverEndpoint", std::string(ReceiverEndpoints::development())}};
    std::string helpersFolder = "Helpers";
};

class Bundle {
public:
    explicit Bundle(const BundleOptions& options = {})
    {
        outer_ = fs::path(directory_.path()) / "Movra Desktop.app";
        bundle_ = outer_ / "Contents" / options.helpersFolder / "Movra Desktop Receiver.app";
        if (options.outer) writeText(outer_ / "Contents/Info.plist", plist(*options.outer));
        writeText(bundle_ / "Contents/Info.plist", plist({{"CFBundleIdentifier", options.identifier}}));
        const fs::path src = resources() / "receiver/src";
        fs::create_directories(src);
        for (const char* name : {"desktop-service.mjs", "world.mjs"}) fs::copy_file(fixture(name), src / name);
        for (const char* name : {"claude-host.mjs", "codex-queue-host.mjs", "codex-probe.mjs"}) {
            fs::copy_file(fixture("host-stand-in.mjs"), src / name);
        }
        if (options.withNode) {
            fs::create_directories(resources() / "runtime/bin");
            fs::create_symlink("/usr/bin/node", resources() / "runtime/bin/node");
        }
        nlohmann::json description = {{"environment", options.environment}, {"returnURL", "movra-desktop-receiver://open"}};
        if (options.endpoint) description["endpoint"] = *options.endpoint;
        writeText(resources() / "receiver/service.json", description.dump());
        if (options.withExecutable) {
            // Copies, not links: the executable finds its bundle from /proc/self/exe.
            fs::create_directories(bundle_ / "Contents/MacOS");
            fs::create_directories(bundle_ / "Contents/Frameworks");
            const std::string built = options.assembled
                ? std::string(MOVRA_BINARY_DIR)
                    + "/bundle/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app/Contents/MacOS/"
                : std::string(MOVRA_BINARY_DIR) + "/receiver/";
            fs::copy_file(built + "MovraDesktopReceiver", executable());
            // The views draw with the design tokens the product bundle ships.
            if (options.assembled) {
                fs::copy_file(fs::path(MOVRA_SOURCE_DIR) / "resources/receiver-design-tokens.json",
                              resources() / "receiver-design-tokens.json");
            }
            // The modules are built beside the executable but belong in Frameworks here, for both
            // sources.
            for (const char* module : {"libMovraReceiverMenuBar.so", "libMovraReceiverRelay.so", "libMovraReceiverRPC.so"}) {
                fs::copy_file(built + module, bundle_ / "Contents/Frameworks" / module);
            }
        }
    }

    std::string root() const { return directory_.path(); }
    fs::path outer() const { return outer_; }
    fs::path bundle() const { return bundle_; }
    fs::path resources() const { return bundle_ / "Contents/Resources"; }
    std::string executable() const { return (bundle_ / "Contents/MacOS/MovraDesktopReceiver").string(); }

    // Replaces the whole scenario; a second call does not merge with the first.
    void scenario(const nlohmann::json& value) const
    {
        writeText(resources() / "receiver/src/scenario.json", value.dump());
    }
    void hostScenario(const nlohmann::json& value) const
    {
        writeText(resources() / "receiver/src/host-scenario.json", value.dump());
    }
    std::vector<nlohmann::json> serviceLog() const { return readLines(resources() / "receiver/src/requests.jsonl"); }
    std::vector<nlohmann::json> hostRecords() const { return readLines(resources() / "receiver/src/host-record.jsonl"); }

    std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> found;
        for (auto& entry : serviceLog()) {
            // Requests share the log with other kinds, such as "signal" and "inputEnd". An entry
            // without a kind reads as null here and is passed over.
            if (entry["kind"] == "request") found.push_back(entry);
        }
        return found;
    }
    // Looks through the whole log, so one early entry keeps this true until the file is removed.
    bool logged(const std::string& kind) const
    {
        for (auto& entry : serviceLog()) {
            if (entry["kind"] == kind) return true;
        }
        return false;
    }

private:
    TemporaryDirectory directory_;
    fs::path outer_;
    fs::path bundle_;
};

} // namespace ReceiverTest
