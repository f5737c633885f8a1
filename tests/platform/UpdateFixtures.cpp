// Builds the update host stand-in's content into one folder, signed with the
// build's development key: an installed throw-away bundle (build 1), a good
// feed and archive of build 2, and one folder per broken case. Each case
// folder "<case>/" holds "appcast.xml" and "archives/"; the tests point the
// policy's feed and archive prefix at it.
//
//   update_fixtures <output folder> <stand-in app executable>

#include "platform/update-helper/UpdateSigning.h"
#include "UpdateTestArchives.h"

#include "platform/CodeSigning.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

const std::string bundleName = "Movra Desktop.app";
const std::string identifier = "com.movra.web-desktop.dev";
// The two literals are joined at compile time, so the macro must expand to a string literal.
const std::string host = "https://" MOVRA_TEST_UPDATE_HOST;

// Any failed step ends the whole run: the exception reaches the handler of main, which prints the
// text and returns 1.
void require(bool condition, const std::string& what)
{
    if (!condition) throw std::runtime_error(what);
}

// Missing parent folders are created and an existing file is replaced, which the tampered case
// uses to change a file that is already signed. The mode is set explicitly because the one given
// at creation depends on the umask.
void writeText(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644))
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}

// The version follows from the build: build 2 gives "0.2.0", the same pair that Item has as its
// defaults.
std::string infoPlist(std::uint64_t build)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>MovraDesktop</string>\n"
           "\t<key>CFBundleShortVersionString</key>\n\t<string>0." + std::to_string(build) + ".0</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>" + std::to_string(build) + "</string>\n"
           "</dict>\n</plist>\n";
}

// A signed bundle "<folder>/Movra Desktop.app" of `build`.
void makeBundle(const fs::path& folder, std::uint64_t build, const std::string& keyPath, const std::string& team,
                const std::string& app, std::uint64_t infoBuild = 0)
{
    const fs::path bundle = folder / bundleName;
    // A leftover executable would make copy_file below fail, and other leftovers would end up in
    // the signed bundle.
    fs::remove_all(bundle);
    // A nonzero infoBuild makes the plist name another build than the one asked for; 0 means both
    // are the same.
    const std::string info = infoPlist(infoBuild ? infoBuild : build);
    writeText(bundle / "Contents/Info.plist", info);
    writeText(bundle / "Contents/Resources/readme.txt", "build " + std::to_string(build) + "\n");
    fs::create_directories(bundle / "Contents/MacOS");
    const fs::path executable = bundle / "Contents/MacOS/MovraDesktop";
    fs::copy_file(app, executable);
    fs::permissions(executable, fs::perms(0755));
    auto key = CodeSignature::SigningKey::load(keyPath);
    require(key.has_value(), "signing key " + keyPath);
    // The plist text given to the signature must be the very text written to Info.plist above, so
    // both come from one variable.
    require(CodeSignature::signExecutable(executable, {identifier, team, info}, &*key).has_value(), "sign executable");
    // The bundle is signed last, when all its files are in place. A file changed after this no
    // longer matches, which is what the tampered case is built on.
    require(CodeSignature::signBundle(bundle, team, &*key).has_value(), "sign bundle");
}

// Writes a new Ed25519 private key as unencrypted PEM and returns its path. The folder must
// already exist. The file is closed when the function returns, so the caller can load the key at
// once.
std::string freshKey(const fs::path& path)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    require(key != nullptr, "fresh key");
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    require(file && PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    return path;
}

// By default an item announces build 2. archiveCase fills in the address, length and signature
// from the archive it has just written.
struct Item {
    std::string build = "2";
    std::string version = "0.2.0";
    std::string url;
    std::uint64_t length = 0;
    std::string signature;
};

// Values are put into the attributes as they are, without escaping, so they must hold no quotes,
// ampersands or angle brackets.
std::string feedBody(const std::vector<Item>& items)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<movra-update-feed version=\"1\">\n";
    for (const auto& item : items)
        body += "  <item build=\"" + item.build + "\" version=\"" + item.version + "\" critical=\"false\" url=\"" + item.url
            + "\" length=\"" + std::to_string(item.length) + "\" signature=\"" + item.signature + "\"/>\n";
    return body + "</movra-update-feed>\n";
}

// The key is a parameter so that a feed can be signed by a key other than the development one
// while its content stays correct.
void writeFeed(const fs::path& folder, const std::vector<Item>& items, const std::string& keyPath)
{
    const auto signedFeed = UpdateSigning::signFeed(keyPath, feedBody(items));
    require(signedFeed.has_value(), "sign feed");
    writeText(folder / "appcast.xml", *signedFeed);
}

// Archives the bundle in `bundleFolder` with extra entries, signs it and writes a feed for it.
Item archiveCase(const fs::path& root, const std::string& name, const fs::path& bundleFolder,
                 const std::vector<UpdateTestArchives::Entry>& extra, const std::string& keyPath)
{
    const fs::path archives = root / name / "archives";
    fs::create_directories(archives);
    const fs::path archive = archives / "Movra-Desktop-2.tar.xz";
    UpdateTestArchives::Writer writer(archive);
    // With an empty bundleFolder the archive holds the extra entries alone.
    if (!bundleFolder.empty()) writer.addTree(bundleFolder, bundleName);
    // Extra entries follow the complete bundle, so a reader meets them after a valid tree.
    for (const auto& entry : extra) writer.add(entry);
    // The archive must be closed before it is signed, since length and signature are taken from
    // the finished file.
    require(writer.close(), "archive " + name);
    const auto signedArchive = UpdateSigning::signArchive(keyPath, archive);
    require(signedArchive.has_value(), "sign archive " + name);
    Item item;
    // The address repeats the folder layout below the root, so "good" becomes
    // "/good/archives/Movra-Desktop-2.tar.xz" on the host.
    item.url = host + "/" + name + "/archives/Movra-Desktop-2.tar.xz";
    item.length = signedArchive->length;
    item.signature = signedArchive->signature;
    return item;
}

} // namespace

int main(int argc, char** argv)
try {
    require(argc == 3, "usage: update_fixtures <output> <app>");
    const fs::path root = argv[1];
    const std::string app = argv[2];
    const std::string developmentKey = MOVRA_DEVELOPMENT_SIGNING_KEY;
    const std::string team = MOVRA_SIGNING_TEAM;
    // Every run starts from nothing. This also removes an earlier ".complete", so a run that fails
    // halfway leaves no such mark behind.
    fs::remove_all(root);
    fs::create_directories(root / "work");
    const std::string otherKey = freshKey(root / "work/other.key");

    makeBundle(root / "installed", 1, developmentKey, team, app);
    makeBundle(root / "work/good", 2, developmentKey, team, app);

    // The good road.
    const Item good = archiveCase(root, "good", root / "work/good", {}, developmentKey);
    writeFeed(root / "good", {good}, developmentKey);
    // A feed whose newest build is the installed one: nothing to offer.
    Item same = good;
    // Only the build and version change. The address, length and signature still belong to the
    // archive of build 2.
    same.build = "1";
    same.version = "0.1.0";
    writeFeed(root / "older", {same}, developmentKey);

    // Feeds that are refused before they are read.
    {
        const auto signedFeed = UpdateSigning::signFeed(developmentKey, feedBody({good}));
        std::string altered = *signedFeed;
        // Five characters replace five, and the result is still a well-formed feed with a
        // plausible version; only the signature no longer fits.
        altered.replace(altered.find("0.2.0"), 5, "0.2.1");
        writeText(root / "feed-bad-signature/appcast.xml", altered);
        writeFeed(root / "feed-wrong-key", {good}, otherKey);
        writeText(root / "feed-unsigned/appcast.xml", feedBody({good}));
        // This folder stays empty, so there is no appcast.xml in it. The next two cases have none
        // either, just a file beside that name which holds a target path or a status code.
        fs::create_directories(root / "feed-404");
        writeText(root / "feed-redirect/appcast.xml.redirect", "/good/appcast.xml");
        writeText(root / "feed-transient/appcast.xml.status", "503");
    }

    // Archives refused before or during extraction.
    {
        // The archive is signed with the other key but its feed with the development key, so the
        // feed is accepted and the archive's own signature has to fail.
        Item wrongKey = archiveCase(root, "archive-bad-signature", root / "work/good", {}, otherKey);
        writeFeed(root / "archive-bad-signature", {wrongKey}, developmentKey);
        Item missing = good;
        missing.url = host + "/archive-404/archives/Movra-Desktop-2.tar.xz";
        writeFeed(root / "archive-404", {missing}, developmentKey);
        Item moved = good;
        moved.url = host + "/archive-redirect/archives/Movra-Desktop-2.tar.xz";
        // The redirect leads to the good archive, whose length and signature match this feed.
        // Following it would therefore deliver a valid update, and a refusal can only come from
        // the redirect itself.
        writeText(root / "archive-redirect/archives/Movra-Desktop-2.tar.xz.redirect",
                  "/good/archives/Movra-Desktop-2.tar.xz");
        writeFeed(root / "archive-redirect", {moved}, developmentKey);
        Item shorter = archiveCase(root, "archive-longer", root / "work/good", {}, developmentKey);
        // Signed for its real length, announced one byte shorter.
        shorter.length -= 1;
        writeFeed(root / "archive-longer", {shorter}, developmentKey);
    }
    // Each entry is added to a good bundle, and archive and feed are signed properly, so only the
    // entry can cause the refusal. In "link-escape" the four steps up from Contents/Resources pass
    // Contents, the bundle and the extraction folder, and end one level above it.
    const std::vector<std::pair<std::string, UpdateTestArchives::Entry>> crafted{
        {"traversal", UpdateTestArchives::file(bundleName + "/../escaped", "x\n")},
        {"absolute", UpdateTestArchives::file("/tmp/movra-update-escaped", "x\n")},
        {"link-escape", UpdateTestArchives::symlink(bundleName + "/Contents/Resources/escape", "../../../../outside")},
        {"hard-link", UpdateTestArchives::hardlink(bundleName + "/Contents/Resources/passwd", "/etc/passwd")},
        {"device", UpdateTestArchives::device(bundleName + "/Contents/Resources/null")},
        // Above the tests' cap of 64 MiB, in one entry.
        {"oversize", UpdateTestArchives::zeros(bundleName + "/Contents/Resources/large", 80ull << 20)},
    };
    for (const auto& [name, entry] : crafted) {
        const Item item = archiveCase(root, name, root / "work/good", {entry}, developmentKey);
        writeFeed(root / name, {item}, developmentKey);
    }
    {
        std::vector<UpdateTestArchives::Entry> many;
        // The files hold one byte each, so 600 of them stay far below the size cap and the number
        // of entries alone is at stake.
        for (int i = 0; i < 600; ++i) many.push_back(UpdateTestArchives::file(bundleName + "/Contents/Resources/f" + std::to_string(i), "x"));
        const Item item = archiveCase(root, "too-many-entries", root / "work/good", many, developmentKey);
        writeFeed(root / "too-many-entries", {item}, developmentKey);
    }

    // Bundles refused after extraction.
    makeBundle(root / "work/wrong-build", 2, developmentKey, team, app, 3);
    // The feed announces build 2 while the plist inside says 3. All signatures are valid, so only
    // a comparison of the two numbers finds it.
    writeFeed(root / "wrong-build", {archiveCase(root, "wrong-build", root / "work/wrong-build", {}, developmentKey)}, developmentKey);
    makeBundle(root / "work/tampered", 2, developmentKey, team, app);
    // The file changes after the bundle was signed but before the archive is, so the archive's
    // signature holds and the bundle's does not.
    writeText(root / "work/tampered" / bundleName / "Contents/Resources/readme.txt", "changed after signing\n");
    writeFeed(root / "tampered", {archiveCase(root, "tampered", root / "work/tampered", {}, developmentKey)}, developmentKey);
#ifdef MOVRA_TEST_ANCHOR_KEY_FILE
    // Another key and team sign only the bundle; archive and feed keep the development key, so the
    // refusal has to come from the check of the bundle.
    makeBundle(root / "work/wrong-team", 2, MOVRA_TEST_ANCHOR_KEY_FILE, "Q6L2SF6YDW", app);
    writeFeed(root / "wrong-team", {archiveCase(root, "wrong-team", root / "work/wrong-team", {}, developmentKey)}, developmentKey);
#endif
    // The source bundles and the other key are no longer needed, as the archives hold their own
    // copies. "installed" lies outside this folder and stays.
    fs::remove_all(root / "work");
    // Written last, so its presence means that every case before it was built.
    writeText(root / ".complete", "");
    return 0;
} catch (const std::exception& error) {
    std::cerr << "update_fixtures: " << error.what() << "\n";
    return 1;
}
