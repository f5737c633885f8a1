/*
 * Signs app bundles in a temporary folder, changes them and checks which error verify() gives. The
 * base fixture builds an outer bundle with another nested in it and signs their executables; tests
 * call signOuter() once their tree is ready. The derived fixture signs it and adds a cache folder,
 * where verify() with BundleRecords leaves a record of file identities and hashes and a seal for
 * the whole tree. Its tests often put a wrong hash into the record: the outcome then tells whether
 * seal, record or bytes decided. clearCache() drops results held within the process.
 */
#include "platform/Bundle.h"
#include "platform/CodeSigning.h"
#include "platform/CodeSignatureTrailer.h"
#include "platform/SigningTestSupport.h"

#include "common/UniqueFd.h"
#include "support/SkipStatus.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

using namespace SigningTestSupport;
using CodeSignature::Error;

namespace {

// Joins the arguments in without escaping them, so they must not hold characters that are special
// in XML. The integer 1 is what a test later reads back through the verified signing information.
std::string info(const std::string& identifier, const std::string& executable)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
           "<key>CFBundleExecutable</key><string>" + executable + "</string>"
           "<key>MovraAccountManagementVersion</key><integer>1</integer>"
           "</dict></plist>";
}

class BundleSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cache belongs to the process and outlives a single test, so a result from an earlier
        // one could otherwise answer here.
        CodeSignature::clearCache();
        const auto key = developmentKey();
        ASSERT_TRUE(key.has_value()) << "the build made no development key";
        auto loaded = CodeSignature::SigningKey::load(*key);
        ASSERT_TRUE(loaded);
        // Held by pointer because the fixture object exists before SetUp has a key to load.
        productKey = std::make_unique<CodeSignature::SigningKey>(std::move(*loaded));
        keyPath = *key;
        // Both names contain a space, so listings, records and command lines made from these paths
        // have to carry one.
        outer = directory / "Outer App.app";
        inner = outer + "/Contents/Helpers/Inner App.app";
        for (const std::string& folder : {outer + "/Contents/MacOS", outer + "/Contents/Resources/sub",
                                          inner + "/Contents/MacOS", inner + "/Contents/Resources"}) {
            std::filesystem::create_directories(folder);
        }
        writeFile(outer + "/Contents/Info.plist", info("com.movra.outer", "Outer"));
        writeFile(inner + "/Contents/Info.plist", info("com.movra.inner", "Inner"));
        writeFile(outer + "/Contents/Resources/sub/data.json", "{\"a\":1}");
        writeFile(inner + "/Contents/Resources/service.json", "{}");
        for (const auto& [path, identifier] : {std::pair{outer + "/Contents/MacOS/Outer", "com.movra.outer"},
                                               std::pair{inner + "/Contents/MacOS/Inner", "com.movra.inner"}}) {
            copyFile(PLATFORM_PEER_CHILD, path);
            // The executables have to be signed before any bundle is: signing a bundle around an
            // unsigned one fails with Error::notSigned.
            ASSERT_TRUE(sign(path, keyPath, identifier, MOVRA_SIGNING_TEAM));
        }
    }

    // Signs the nested bundle as well: after this one call, inner verifies on its own. It has to
    // be called again after any wanted change to the tree, since the manifest lists what was there
    // when it was made.
    std::expected<void, Error> signOuter() { return CodeSignature::signBundle(outer, MOVRA_SIGNING_TEAM, productKey.get()); }

    TempDir directory;
    std::unique_ptr<CodeSignature::SigningKey> productKey;
    std::string keyPath;
    std::string outer;
    std::string inner;
};

} // namespace

TEST_F(BundleSignatureTest, SignedBundleAndItsNestedBundleVerify)
{
    ASSERT_TRUE(signOuter());
    const auto code = CodeSignature::verify(outer);
    ASSERT_TRUE(code) << CodeSignature::describe(code.error());
    EXPECT_TRUE(code->bundle);
    EXPECT_EQ(code->signing.identifier, "com.movra.outer");
    EXPECT_EQ(code->signing.anchor, TrustAnchors::Kind::product);
    ASSERT_TRUE(code->signing.information);
    EXPECT_EQ(PropertyList::integer(*code->signing.information, "MovraAccountManagementVersion"), 1);
    const auto nested = CodeSignature::verify(inner);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->signing.identifier, "com.movra.inner");
    auto requirement = CodeRequirement::parse("identifier \"com.movra.inner\"");
    EXPECT_TRUE(CodeSignature::verify(inner, &*requirement));
    // The signature of outer is good, but the identifier it carries is another one, and that has
    // its own error.
    EXPECT_EQ(CodeSignature::verify(outer, &*requirement).error(), Error::requirement);
    // Signing again over an unchanged tree gives the same code hash.
    ASSERT_TRUE(signOuter());
    EXPECT_EQ(CodeSignature::verify(outer)->signing.codeHash, code->signing.codeHash);
}

TEST_F(BundleSignatureTest, AFolderAndAFileThatShareAPrefixVerify)
{
    // '-' sorts before '/': the file comes before the folder's contents.
    std::filesystem::create_directories(inner + "/Contents/Resources/receiver/src");
    writeFile(inner + "/Contents/Resources/receiver/service.json", "{}");
    writeFile(inner + "/Contents/Resources/receiver/src/a.mjs", "");
    writeFile(inner + "/Contents/Resources/receiver-design-tokens.json", "{}");
    ASSERT_TRUE(signOuter());
    const auto code = CodeSignature::verify(outer);
    EXPECT_TRUE(code) << CodeSignature::describe(code.error());
    // The control for the pass above: a file within the folder is listed too, so changing it is
    // noticed.
    writeFile(inner + "/Contents/Resources/receiver/src/a.mjs", "changed");
    CodeSignature::clearCache();
    EXPECT_EQ(CodeSignature::verify(outer).error(), Error::modified);
}

TEST_F(BundleSignatureTest, AnyChangeToTheTreeFailsVerification)
{
    ASSERT_TRUE(signOuter());
    // The signed tree is kept aside, and every case starts from a new copy of it, so one change
    // cannot reach the next case.
    const std::filesystem::path snapshot = directory / "snapshot.app";
    std::filesystem::copy(outer, snapshot, std::filesystem::copy_options::recursive);
    struct Case {
        const char* name;
        std::function<void()> change;
        Error error;
    };
    // Three errors come up. A symbolic link or a damaged manifest byte is malformed, a missing
    // manifest or an executable put back without its signature is notSigned, and the other rows,
    // among them an empty extra folder and a changed executable bit, are modified.
    const Case cases[] = {
        {"resource byte", [&] { flipByte(outer + "/Contents/Resources/sub/data.json", 2); }, Error::modified},
        {"nested resource byte", [&] { flipByte(inner + "/Contents/Resources/service.json", 0); }, Error::modified},
        {"Info.plist", [&] { writeFile(outer + "/Contents/Info.plist", info("com.movra.outes", "Outer")); }, Error::modified},
        {"extra file", [&] { writeFile(outer + "/Contents/Resources/extra", ""); }, Error::modified},
        {"extra folder", [&] { std::filesystem::create_directory(outer + "/Contents/Empty"); }, Error::modified},
        {"file beside the manifest", [&] { writeFile(outer + "/Contents/_MovraSignature/Other", ""); }, Error::modified},
        {"removed file", [&] { std::filesystem::remove(outer + "/Contents/Resources/sub/data.json"); }, Error::modified},
        {"executable bit", [&] { ::chmod((outer + "/Contents/Resources/sub/data.json").c_str(), 0755); }, Error::modified},
        {"symbolic link", [&] { std::filesystem::create_symlink("/etc/passwd", outer + "/Contents/Resources/link"); }, Error::malformed},
        {"executable code byte", [&] { flipByte(outer + "/Contents/MacOS/Outer", 64); }, Error::modified},
        {"unsigned executable", [&] { copyFile(PLATFORM_PEER_CHILD, outer + "/Contents/MacOS/Outer"); }, Error::notSigned},
        {"manifest byte", [&] { flipByte(outer + "/Contents/_MovraSignature/Manifest", 30); }, Error::malformed},
        {"manifest removed", [&] { std::filesystem::remove(outer + "/Contents/_MovraSignature/Manifest"); }, Error::notSigned},
    };
    // Checked in full, and from the seal a full check left in the user's records.
    const std::string cache = directory / "cache";
    // The second argument is the clock the records go by. Files are recorded only after they have
    // settled, and an hour ahead makes the ones just written old enough.
    const CodeSignature::BundleRecords records(cache, std::chrono::system_clock::now() + std::chrono::hours(1));
    for (const bool sealed : {false, true}) {
        for (const Case& item : cases) {
            SCOPED_TRACE(std::string(item.name) + (sealed ? ", sealed" : ""));
            std::filesystem::remove_all(outer);
            std::filesystem::copy(snapshot, outer, std::filesystem::copy_options::recursive);
            CodeSignature::clearCache();
            const CodeSignature::BundleRecords* used = sealed ? &records : nullptr;
            // The unchanged copy has to pass first. With records this is also the full check that
            // leaves the seal tested next.
            ASSERT_TRUE(CodeSignature::verify(outer, nullptr, used));
            if (sealed) {
                // Without a seal on disk, the check below would pass by the slower way and the
                // sealed round would test nothing of its own.
                ASSERT_TRUE(std::filesystem::exists(cache + "/" + std::string(CodeSignature::BundleRecords::folderName) + "/"
                                                    + CodeSignature::BundleRecords::sealName(*FileIdentity::read(outer))));
                ASSERT_TRUE(CodeSignature::verify(outer, nullptr, used)) << "from the seal";
            }
            item.change();
            // Drops what the passing check left in the process, so that the answer comes from the
            // changed tree.
            CodeSignature::clearCache();
            const auto result = CodeSignature::verify(outer, nullptr, used);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), item.error) << CodeSignature::describe(result.error());
        }
    }
}

TEST_F(BundleSignatureTest, ManifestSignatureByAnotherKeyFails)
{
    ASSERT_TRUE(signOuter());
    const std::string manifest = outer + "/Contents/_MovraSignature/Manifest";
    // Read before the other key signs, so it holds the manifest made with the product key.
    std::string text = readFile(manifest);
    // Re-sign the same listing with an untrusted key.
    auto untrusted = CodeSignature::SigningKey::load(untrustedKey(directory));
    ASSERT_TRUE(untrusted);
    ASSERT_TRUE(CodeSignature::signBundle(outer, MOVRA_SIGNING_TEAM, &*untrusted));
    // The signature itself is sound here but its key is not an accepted one, which is told apart
    // from a signature that does not verify.
    EXPECT_EQ(CodeSignature::verify(outer).error(), Error::untrusted);
    // The original manifest with its signature line from elsewhere.
    const auto cut = text.rfind("signature ");
    // Keeps the form of a signature line, 128 hexadecimal digits, so the text still parses and
    // what fails is the signature.
    std::string forged = text.substr(0, cut) + "signature " + std::string(128, 'a') + "\n";
    // Signing with the product key again undoes what the untrusted key signed, which leaves the
    // replaced signature line as the only fault.
    ASSERT_TRUE(signOuter());
    writeFile(manifest, forged);
    EXPECT_EQ(CodeSignature::verify(outer).error(), Error::badSignature);
}

TEST_F(BundleSignatureTest, UnsignedExecutableCannotBeSignedIntoABundle)
{
    copyFile(PLATFORM_PEER_CHILD, outer + "/Contents/MacOS/Outer");
    EXPECT_EQ(signOuter().error(), Error::notSigned);
    EXPECT_EQ(CodeSignature::verify(outer).error(), Error::notSigned);
}

TEST_F(BundleSignatureTest, AdHocBundleIsValidButMeetsNoRequirement)
{
    ASSERT_TRUE(CodeSignature::signBundle(outer, "", nullptr));
    const auto code = CodeSignature::verify(outer);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->signing.anchor, TrustAnchors::Kind::adhoc);
    auto requirement = CodeRequirement::parse("identifier \"com.movra.outer\"");
    // The identifier is the very one asked for, and the requirement still fails: a bundle signed
    // without a key cannot vouch for its own name.
    EXPECT_EQ(CodeSignature::verify(outer, &*requirement).error(), Error::requirement);
}

// Records of full checks, kept for the user's later processes.
class BundleRecordsTest : public BundleSignatureTest {
protected:
    void SetUp() override
    {
        BundleSignatureTest::SetUp();
        // A skip in the base SetUp only leaves that function, so it has to be looked for here
        // before going on.
        if (IsSkipped()) return;
        ASSERT_TRUE(signOuter());
        // Neither folder is made here. The first check that is given records creates them, and
        // with which modes is part of what the tests look at.
        cache = directory / "cache";
        folder = cache + "/" + std::string(CodeSignature::BundleRecords::folderName);
    }

    // A clock past the settling time of every file written so far.
    CodeSignature::BundleRecords later() const
    {
        return CodeSignature::BundleRecords(cache, std::chrono::system_clock::now() + std::chrono::hours(1));
    }
    // Record and seal are named after the bundle folder's identity, so it is read at each call and
    // not kept from a time before a change.
    FileIdentity outerIdentity() const { return *FileIdentity::read(outer); }
    std::string recordPath() const { return folder + "/" + CodeSignature::BundleRecords::recordName(outerIdentity()); }

    std::string sealPath() const { return folder + "/" + CodeSignature::BundleRecords::sealName(outerIdentity()); }

    // The stored record with `change` applied to the entry of `path`. The
    // seal goes (unless kept), so that the record decides the next check.
    void rewriteRecord(const std::string& path, const std::function<void(CodeSignature::RecordedFile&)>& change,
                       bool keepSeal = false)
    {
        if (!keepSeal) std::filesystem::remove(sealPath());
        auto record = CodeSignature::parseRecord(readFile(recordPath()));
        ASSERT_TRUE(record);
        const auto entry = std::find_if(record->files.begin(), record->files.end(),
                                        [&](const auto& file) { return file.path == path; });
        // A fatal assertion leaves only this helper and not the test that called it. A misspelt
        // path therefore shows as a failure here, and the test goes on with the record as it was.
        ASSERT_NE(entry, record->files.end());
        change(*entry);
        writeFile(recordPath(), CodeSignature::writeRecord(*record), 0600);
        // A record that others can read is ignored. The mode is set again in case writing over an
        // existing file leaves its old mode in place.
        ASSERT_EQ(::chmod(recordPath().c_str(), 0600), 0);
    }

    // Returns once the clock file times come from has passed the file's change
    // time, so that the next change falls in a later tick.
    static void pastChangeTime(const struct stat& file)
    {
        timespec coarse {};
        // The clock has to move past the change time, not just reach it: with equal nanoseconds
        // the next change would get the same stamp and the file's identity would not differ.
        do {
            ::sched_yield();
            ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &coarse), 0);
        } while (coarse.tv_sec < file.st_ctim.tv_sec
                 || (coarse.tv_sec == file.st_ctim.tv_sec && coarse.tv_nsec <= file.st_ctim.tv_nsec));
    }

    std::string cache;
    std::string folder;
};

TEST_F(BundleRecordsTest, AFullCheckIsRecordedPrivatelyAndTrustedForFilesOfTheSameIdentityOnly)
{
    const auto records = later();
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, so an extra
    // one of those would fail the comparison too.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(recordPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const auto record = CodeSignature::parseRecord(readFile(recordPath()));
    ASSERT_TRUE(record);
    // Every file of the tree, the nested bundle's included, the manifest excepted.
    std::vector<std::string> paths;
    for (const auto& file : record->files) paths.push_back(file.path);
    // The nested bundle's manifest is an ordinary file to the outer one and is listed. The outer
    // manifest has no entry, as the record carries its digest in a field of its own.
    EXPECT_EQ(paths, (std::vector<std::string>{
        "Contents/Helpers/Inner App.app/Contents/Info.plist", "Contents/Helpers/Inner App.app/Contents/MacOS/Inner",
        "Contents/Helpers/Inner App.app/Contents/Resources/service.json",
        "Contents/Helpers/Inner App.app/Contents/_MovraSignature/Manifest", "Contents/Info.plist",
        "Contents/MacOS/Outer", "Contents/Resources/sub/data.json"}));

    // A recorded hash is believed while the file's identity is the recorded one...
    const std::string data = "Contents/Resources/sub/data.json";
    // Most tests below use this device. The bytes still match the manifest and the recorded hash
    // no longer does, so a failure shows that the record was believed, and a pass that the bytes
    // were read.
    rewriteRecord(data, [](auto& file) { file.hash.fill(0); });
    EXPECT_EQ(CodeSignature::verify(outer, nullptr, &records).error(), Error::modified);
    EXPECT_TRUE(CodeSignature::verify(outer)) << "without records nothing changes";

    // ...and never for a file whose identity differs in any one field.
    struct Case {
        const char* name;
        std::function<void(FileIdentity&)> change;
    };
    // Every row alters a single field. For the nanoseconds an exclusive or with 1 keeps the value
    // in range: 999999999 becomes 999999998, while adding 1 would give 1000000000, which the
    // record's form does not allow.
    const Case cases[] = {
        {"device", [](auto& file) { ++file.device; }},
        {"inode", [](auto& file) { ++file.inode; }},
        {"size", [](auto& file) { ++file.size; }},
        {"modification seconds", [](auto& file) { --file.seconds; }},
        {"modification nanoseconds", [](auto& file) { file.nanoseconds ^= 1; }},
        {"change seconds", [](auto& file) { --file.changeSeconds; }},
        {"change nanoseconds", [](auto& file) { file.changeNanoseconds ^= 1; }},
        {"mode", [](auto& file) { file.mode ^= 0100; }},
        {"owner", [](auto& file) { ++file.owner; }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The altered record and any seal of the last round go, so the next check reads the bytes
        // and stores true hashes again.
        std::filesystem::remove(recordPath());
        std::filesystem::remove(sealPath());
        ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records)) << "the record is made afresh";
        // Hash and identity are both wrong. Were the entry used, the check would fail with
        // modified; it passes because the entry does not fit the file and the bytes are hashed
        // instead.
        rewriteRecord(data, [&](auto& file) {
            file.hash.fill(0);
            item.change(file.file);
        });
        EXPECT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    }
}

TEST_F(BundleRecordsTest, ANestedManifestIsTrustedFromTheRecordOnlyWithTheBytesTheOuterManifestLists)
{
    const auto records = later();
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records)) << "checked from the record";
    // The nested manifest with another signature line: its bytes are no longer
    // the ones the record's full check verified.
    const std::string manifest = inner + "/Contents/_MovraSignature/Manifest";
    std::string text = readFile(manifest);
    ASSERT_GE(text.size(), 2u);
    // The text ends in a digit and a newline, so size - 2 is the last digit of the signature line.
    // Another valid digit takes its place, so the manifest keeps its form and its length.
    char& digit = text[text.size() - 2];
    digit = digit == '0' ? '1' : '0';
    writeFile(manifest, text);
    const auto result = CodeSignature::verify(outer, nullptr, &records);
    ASSERT_FALSE(result);
    // Modified, not badSignature: the nested manifest no longer has the hash that the outer
    // manifest lists for it.
    EXPECT_EQ(result.error(), Error::modified);
}

TEST_F(BundleRecordsTest, AManifestSignatureIsTakenFromTheRecordOnlyForTheBytesItHolds)
{
    const auto records = later();
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    // Kept to compare with afterwards, byte for byte.
    const std::string before = readFile(recordPath());
    // The same listing with a signature line that does not verify: its bytes
    // differ from the ones the record holds, so the record stands for nothing.
    const std::string manifest = outer + "/Contents/_MovraSignature/Manifest";
    std::string text = readFile(manifest);
    const auto cut = text.rfind("signature ");
    ASSERT_NE(cut, std::string::npos);
    writeFile(manifest, text.substr(0, cut) + "signature " + std::string(128, 'a') + "\n");
    const auto result = CodeSignature::verify(outer, nullptr, &records);
    ASSERT_FALSE(result);
    // The listing is the same and the files still match it, so the failure can only come from the
    // signature being verified and not taken from the record.
    EXPECT_EQ(result.error(), Error::badSignature);
    EXPECT_EQ(readFile(recordPath()), before) << "a failing check records nothing";
}

TEST_F(BundleRecordsTest, AnExecutableOfARecordedBundleKeepsItsSigningInformation)
{
    const auto records = later();
    const std::string executable = inner + "/Contents/MacOS/Inner";
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    CodeSignature::clearCache();
    // The yardstick: a check of the executable alone, with the process cache empty and no records
    // given.
    const auto full = CodeSignature::verify(executable);
    ASSERT_TRUE(full);
    // In a process whose bundle check came from the record, the executable's
    // code is not hashed again, and what its check tells is the same.
    CodeSignature::clearCache();
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    // This call is given no records either, so whatever spares it the hashing has to come from the
    // bundle check just made in this process.
    const auto vouched = CodeSignature::verify(executable);
    ASSERT_TRUE(vouched);
    EXPECT_EQ(vouched->signing.identifier, full->signing.identifier);
    EXPECT_EQ(vouched->signing.team, full->signing.team);
    EXPECT_EQ(vouched->signing.codeHash, full->signing.codeHash);
    EXPECT_EQ(vouched->signing.anchor, full->signing.anchor);
    auto requirement = CodeRequirement::parse("identifier \"com.movra.outer\"");
    // An executable vouched for by its bundle is still held against the requirement; this one is
    // com.movra.inner.
    EXPECT_EQ(CodeSignature::verify(executable, &*requirement).error(), Error::requirement);
}

TEST_F(BundleRecordsTest, ARecordOfAnotherManifestOrOtherAnchorsIsNotUsed)
{
    const auto records = later();
    const std::string data = "Contents/Resources/sub/data.json";
    struct Case {
        const char* name;
        std::function<void(CodeSignature::BundleRecord&)> change;
    };
    // One changed bit in a digest is enough to make it that of another manifest or another set of
    // anchors.
    const Case cases[] = {
        {"manifest", [](auto& record) { record.manifest[0] ^= 1; }},
        {"anchors", [](auto& record) { record.anchors[31] ^= 1; }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
        rewriteRecord(data, [](auto& file) { file.hash.fill(0); });
        // rewriteRecord() reaches only a file's entry, so the record's own fields are changed in a
        // second pass over the stored text.
        auto record = CodeSignature::parseRecord(readFile(recordPath()));
        ASSERT_TRUE(record);
        item.change(*record);
        writeFile(recordPath(), CodeSignature::writeRecord(*record), 0600);
        // Passes because the whole record is set aside. Had it been used, its zeroed hash would
        // have failed the check.
        EXPECT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    }
}

TEST_F(BundleRecordsTest, ARecordThatIsNotAnExactPrivateFileIsIgnored)
{
    const auto records = later();
    const std::string data = "Contents/Resources/sub/data.json";
    const std::string planted = directory / "planted";
    struct Case {
        const char* name;
        std::function<void()> loosen;
    };
    // In the two link rows the contents and the modes stay as they were; being reached through a
    // link is what rules the file or folder out.
    const Case cases[] = {
        {"record readable by others", [&] { ::chmod(recordPath().c_str(), 0644); }},
        {"record a symbolic link", [&] {
             std::filesystem::rename(recordPath(), planted);
             std::filesystem::create_symlink(planted, recordPath());
         }},
        {"folder open to others", [&] { ::chmod(folder.c_str(), 0755); }},
        {"folder a symbolic link", [&] {
             std::filesystem::rename(folder, planted);
             std::filesystem::create_symlink(planted, folder);
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // remove_all() does not follow a link, so what an earlier round moved to planted needs a
        // removal of its own.
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(planted);
        ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
        rewriteRecord(data, [](auto& file) { file.hash.fill(0); });
        // The control, made before the file is loosened. A failing check records nothing, so the
        // altered record is still in place for the check after it.
        ASSERT_EQ(CodeSignature::verify(outer, nullptr, &records).error(), Error::modified) << "the forged record is read";
        item.loosen();
        EXPECT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    }
}

TEST_F(BundleRecordsTest, FilesChangedJustBeforeTheCheckAreNotRecorded)
{
    // A check that starts a second after the first file was written finds
    // every file too young to be recorded: a change in the same clock tick
    // would leave its identity as it is. (Measured from the first file, not
    // the last, so that a slow build of the bundle cannot age its first files.)
    std::chrono::system_clock::time_point written = std::chrono::system_clock::time_point::max();
    // Finds the oldest change time among the regular files. Folders are left out, since it is
    // files that get recorded.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outer)) {
        if (!entry.is_regular_file()) continue;
        const auto file = FileIdentity::read(entry.path().string());
        ASSERT_TRUE(file);
        written = std::min(written, std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(file->changeSeconds) + std::chrono::nanoseconds(file->changeNanoseconds))));
    }
    // The clock given to the records stands still at one second after the oldest file, so the
    // outcome does not depend on how long the test takes.
    const CodeSignature::BundleRecords now(cache, written + std::chrono::seconds(1));
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &now));
    const auto young = CodeSignature::parseRecord(readFile(recordPath()));
    ASSERT_TRUE(young);
    // Being too young does not fail a check. A record is still written, only without entries, so
    // the next check has to read the bytes.
    EXPECT_TRUE(young->files.empty());
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + CodeSignature::BundleRecords::sealName(outerIdentity())))
        << "a tree with a file the record does not hold is not sealed";
}

TEST_F(BundleRecordsTest, AFileRewrittenInPlaceAfterItsRecordFailsTheCheck)
{
    const auto records = later();
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    const std::string data = outer + "/Contents/Resources/sub/data.json";
    struct stat before {};
    ASSERT_EQ(::stat(data.c_str(), &before), 0);
    // Without the wait the rewrite could fall into the tick of the recorded change time, and then
    // nothing in the file's identity would tell of it.
    pastChangeTime(before);
    // Same inode, same size, and the modification time put back.
    flipByte(data, 2);
    // Puts back access and modification time, in that order. The change time cannot be set this
    // way: the call itself moves it forward, and that is what gives the rewrite away.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, data.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(data.c_str(), &after), 0);
    // Makes sure the test is about what it says: with another inode or size the file would be
    // noticed for that reason.
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(CodeSignature::verify(outer, nullptr, &records).error(), Error::modified);
}

TEST_F(BundleRecordsTest, TheFolderStaysBounded)
{
    const auto records = later();
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    std::filesystem::remove_all(folder);
    // Made with the mode the records ask for, since a folder open to others is not used.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Fills the folder with folderLimit pairs of an empty record and an empty seal, under names
    // that belong to no bundle here.
    for (std::size_t n = 0; n < CodeSignature::BundleRecords::folderLimit; ++n) {
        writeFile(folder + "/bundle-1-" + std::to_string(n) + ".record", "", 0600);
        writeFile(folder + "/bundle-1-" + std::to_string(n) + ".seal", "", 0600);
    }
    // A new record empties the full folder; the next one finds room.
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    ASSERT_TRUE(CodeSignature::verify(inner, nullptr, &records));
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename());
    // A directory is listed in no particular order, so both lists are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    const auto innerIdentity = *FileIdentity::read(inner);
    // What is left is the pair for outer, stored once the folder had been emptied, and the pair
    // for inner, which is checked as a bundle of its own and found room. None of the filler is
    // among them.
    std::vector<std::string> expected{CodeSignature::BundleRecords::recordName(outerIdentity()),
                                      CodeSignature::BundleRecords::sealName(outerIdentity()),
                                      CodeSignature::BundleRecords::recordName(innerIdentity),
                                      CodeSignature::BundleRecords::sealName(innerIdentity)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(BundleRecordsTest, AStandAloneExecutableIsRecordedAndItsCodeTrustedForItsIdentityOnly)
{
    const auto records = later();
    const std::string engine = directory / "engine";
    // A signed executable copied out of its bundle, so no manifest lists it and its own signature
    // is all there is to check.
    writeFile(engine, readFile(outer + "/Contents/MacOS/Outer"), 0755);
    CodeSignature::clearCache();
    const auto full = CodeSignature::verify(engine, nullptr, &records);
    ASSERT_TRUE(full);
    const auto recordOf = [&](const FileIdentity& file) {
        return folder + "/" + CodeSignature::BundleRecords::recordName(file);
    };
    const std::string record = recordOf(*FileIdentity::read(engine));
    struct stat status {};
    ASSERT_EQ(::stat(record.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const auto recorded = CodeSignature::parseRecord(readFile(record));
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->files.size(), 1u);
    // The record of a single executable has one entry, whose hash is the code hash of its
    // signature.
    EXPECT_EQ(recorded->files[0].hash, full->signing.codeHash);

    // The code changed: only a record that names the new identity, forged
    // here, spares the hashing; any other identity, or a code hash that is
    // not the trailer's, leaves the check to the bytes.
    flipByte(engine, 100);
    // Read after the flip, so it is the identity of the changed file. The record below is filed
    // under it, where the check looks.
    const FileIdentity changed = *FileIdentity::read(engine);
    struct Case {
        const char* name;
        std::function<void(CodeSignature::RecordedFile&)> change;
        bool trusted;
    };
    const Case cases[] = {
        {"the file's identity", [](auto&) {}, true},
        {"another inode", [](auto& file) { ++file.file.inode; }, false},
        {"another size", [](auto& file) { ++file.file.size; }, false},
        {"another change time", [](auto& file) { file.file.changeNanoseconds ^= 1; }, false},
        {"another modification time", [](auto& file) { file.file.nanoseconds ^= 1; }, false},
        {"another code hash", [](auto& file) { file.hash[0] ^= 1; }, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Starts from the genuine record each time and gives it the changed file's identity. The
        // row then spoils one field, or none to show that such a record is believed.
        auto forged = *recorded;
        forged.files[0].file = changed;
        item.change(forged.files[0]);
        // Set after the row's change, so this field and the entry agree even where the hash was
        // altered.
        forged.manifest = forged.files[0].hash;
        // The name comes from the file's true identity also where the entry states another one, so
        // the record is found and it is the entry that has to be refused.
        writeFile(recordOf(changed), CodeSignature::writeRecord(forged), 0600);
        CodeSignature::clearCache();
        const auto again = CodeSignature::verify(engine, nullptr, &records);
        if (item.trusted) {
            ASSERT_TRUE(again);
            // Equal to the code hash from before the flip, though the bytes now differ: the code
            // was not hashed.
            EXPECT_EQ(again->signing.codeHash, full->signing.codeHash);
        } else {
            // The flipped byte lies in the code, so as soon as the bytes are hashed the check
            // fails.
            EXPECT_EQ(again.error(), Error::modified);
        }
    }
    CodeSignature::clearCache();
    EXPECT_EQ(CodeSignature::verify(engine).error(), Error::modified) << "without records the bytes decide";
}

TEST_F(BundleRecordsTest, ARecordedExecutableWhoseSignatureChangedIsCheckedAgain)
{
    const auto records = later();
    const std::string engine = directory / "engine";
    writeFile(engine, readFile(outer + "/Contents/MacOS/Outer"), 0755);
    ASSERT_TRUE(CodeSignature::verify(engine, nullptr, &records));
    CodeSignature::clearCache();
    ASSERT_TRUE(CodeSignature::verify(engine, nullptr, &records)) << "checked from the record";
    // A byte of the signature, which lies just before the 16-byte footer: the
    // code and its hash stay, the identity does not, so the signature is
    // verified again and fails.
    const auto size = static_cast<long>(std::filesystem::file_size(engine));
    // In a file of 1000 bytes the footer takes offsets 984 to 999, so size - 17 is 983, the last
    // byte of the signature.
    flipByte(engine, size - 17);
    CodeSignature::clearCache();
    const auto result = CodeSignature::verify(engine, nullptr, &records);
    ASSERT_FALSE(result);
    // Not modified, because the code still has its hash. The error shows that the signature was
    // verified again.
    EXPECT_EQ(result.error(), Error::badSignature);
}

TEST_F(BundleRecordsTest, AYoungExecutableIsNotRecorded)
{
    const std::string engine = directory / "engine";
    writeFile(engine, readFile(outer + "/Contents/MacOS/Outer"), 0755);
    // One file, so its own change time is the start from which its age is counted.
    const auto file = *FileIdentity::read(engine);
    const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(file.changeSeconds) + std::chrono::nanoseconds(file.changeNanoseconds)));
    const CodeSignature::BundleRecords now(cache, written + std::chrono::seconds(1));
    ASSERT_TRUE(CodeSignature::verify(engine, nullptr, &now));
    // Differs from a bundle with young files, which still gets a record without entries: here no
    // file is written at all.
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + CodeSignature::BundleRecords::recordName(*FileIdentity::read(engine))));
}

TEST_F(BundleRecordsTest, AFifoWhereAFileIsReadIsRefusedWithoutWaitingForAWriter)
{
    // The desktop app opens the bundle of every process it sees; a FIFO must
    // not hold it.
    const auto records = later();
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records)) << "recorded and sealed";
    const std::string manifest = outer + "/Contents/_MovraSignature/Manifest";
    const std::string loose = directory / "fifo";
    // Serves both kinds of result, as CodeSignature and Bundle have error types of their own.
    const auto failsWith = [](const auto& result, auto error) { return !result && result.error() == error; };
    struct Case {
        const char* name;
        std::string fifo;
        std::function<bool()> refused;
    };
    // A manifest that is a FIFO counts as no manifest, with a seal or without one. The path given
    // to verify() and the Info.plist read by Bundle::open are unreadable.
    const Case cases[] = {
        {"the manifest of a sealed bundle", manifest,
         [&] { return failsWith(CodeSignature::verify(outer, nullptr, &records), Error::notSigned); }},
        {"the manifest", manifest, [&] { return failsWith(CodeSignature::verify(outer), Error::notSigned); }},
        {"the path checked", loose, [&] { return failsWith(CodeSignature::verify(loose), Error::unreadable); }},
        {"the Info.plist of an opened bundle", outer + "/Contents/Info.plist",
         [&] { return failsWith(Bundle::open(outer), Bundle::Error::unreadable); }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const bool existed = std::filesystem::exists(item.fifo);
        // The real contents are put back after the case, because the later rows need the bundle
        // whole. Only the loose path has nothing to keep.
        const std::string kept = existed ? readFile(item.fifo) : std::string();
        std::filesystem::remove(item.fifo);
        ASSERT_EQ(::mkfifo(item.fifo.c_str(), 0644), 0);
        // Runs on a thread of its own, so an open that waits on the FIFO blocks that thread and
        // the test can still see the time run out.
        auto call = std::async(std::launch::async, item.refused);
        const bool returned = call.wait_for(TestSupport::scaled(std::chrono::seconds(10))) == std::future_status::ready;
        EXPECT_TRUE(returned) << "still waiting on the FIFO";
        // A writer lets a waiting open through, so that the call ends either way.
        const UniqueFd writer(returned ? -1 : ::open(item.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        // Asked for after the writer is open: were the call still waiting, get() would not return
        // without it. Opening with O_RDWR does not itself wait for another end on Linux.
        EXPECT_TRUE(call.get());
        std::filesystem::remove(item.fifo);
        if (existed) writeFile(item.fifo, kept);
    }
}

TEST(BundleRecordTextTest, OnlyTheOneSpellingIsRead)
{
    CodeSignature::BundleRecord record;
    record.anchors.fill(0xab);
    record.manifest.fill(0x01);
    record.files.push_back({.path = "Contents/Info.plist",
                            .file = {.device = 2049, .inode = 17, .size = 120, .seconds = 1700000000, .nanoseconds = 5,
                                     .mode = S_IFREG | 0644, .owner = 1000, .changeSeconds = 1700000001,
                                     .changeNanoseconds = 999999999}});
    // Fields not named here stay 0 in the text; the line spelled out further down relies on that.
    record.files.push_back({.path = "Contents/MacOS/A", .file = {.inode = 3, .mode = S_IFREG | 0755}});
    const std::string text = CodeSignature::writeRecord(record);
    ASSERT_EQ(CodeSignature::parseRecord(text), record);
    // The view a check reads finds each file only under its exact identity.
    const auto view = CodeSignature::RecordView::parse(text);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->anchors(), record.anchors);
    EXPECT_EQ(view->manifest(), record.manifest);
    ASSERT_EQ(view->size(), record.files.size());
    for (std::size_t i = 0; i < record.files.size(); ++i) {
        const auto& file = record.files[i];
        SCOPED_TRACE(file.path);
        const auto found = view->find(file.path, file.file);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->index, i);
        EXPECT_EQ(found->hash, file.hash);
        EXPECT_EQ(view->at(i), file);
        auto other = file.file;
        // The path is right and one bit of the change time is not: the view gives nothing, so a
        // caller cannot take the hash without the identity.
        other.changeNanoseconds ^= 1;
        EXPECT_FALSE(view->find(file.path, other));
    }
    EXPECT_FALSE(view->find("Contents/MacOS", record.files[1].file)) << "a prefix of a recorded path";
    EXPECT_FALSE(view->find("Contents/MacOS/B", record.files[1].file));

    // Changes the first match and expects that there is one, so a row cannot pass by testing text
    // in which nothing was replaced.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string changed = text;
        const auto at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return changed.replace(at, from.size(), to);
    };
    const std::string hash(64, '0');
    // The second entry as written: its inode 3 is the second number and its mode the eighth.
    // S_IFREG | 0755 is 0100755 in octal, 33261 in decimal.
    const std::string second = "file 0 3 0 0 0 0 0 33261 0 " + hash + " Contents/MacOS/A\n";
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text is one step away from a valid one. Dropping 4 characters takes away the closing
    // end line, 1000000000 is the first number of nanoseconds that makes a full second, and
    // 4294967296 is 2 to the 32nd, one more than 32 bits hold. For the order row the second line
    // is cut out and put before the first; the offset taken from the unchanged text still fits, as
    // the cut lies behind it.
    const Case cases[] = {
        {"no end", text.substr(0, text.size() - 4)},
        {"bytes after the end", text + "x"},
        {"leading zero", replaced(" 17 ", " 017 ")},
        {"nanoseconds past a second", replaced(" 999999999 ", " 1000000000 ")},
        {"not a regular file", replaced(" 33261 ", " 16877 ")},
        {"upper-case digest", replaced("anchors ab", "anchors AB")},
        {"files out of order", replaced(second, "").insert(text.find("file "), second)},
        {"the same path twice", replaced("end\n", second + "end\n")},
        {"a path leaving the bundle", replaced("Contents/MacOS/A", "Contents/../A")},
        {"an empty path", replaced(" Contents/MacOS/A", " ")},
        {"a number too large", replaced(" 1000 ", " 4294967296 ")},
        {"the form before writers were looked for", replaced("movra-bundle-record 2", "movra-bundle-record 1")},
        {"a later form", replaced("movra-bundle-record 2", "movra-bundle-record 3")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Both readers have to refuse the same texts, or a record could be valid to one and not to
        // the other.
        EXPECT_FALSE(CodeSignature::parseRecord(item.text));
        EXPECT_FALSE(CodeSignature::RecordView::parse(item.text));
    }
}

TEST(BundleRecordTextTest, OnlyTheOneSpellingOfASealIsRead)
{
    CodeSignature::BundleSeal seal;
    seal.anchors.fill(0x01);
    seal.code.fill(0x23);
    seal.tree.fill(0xab);
    seal.info.fill(0xfe);
    const std::string text = CodeSignature::writeSeal(seal);
    ASSERT_EQ(CodeSignature::parseSeal(text), seal);
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string changed = text;
        const auto at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return changed.replace(at, from.size(), to);
    };
    // The first row lacks the last newline and the second has a line too many. The digest rows use
    // an upper-case digit, one digit too many and one byte too few. Where a label is exchanged for
    // code, that field appears twice and another is missing.
    const std::string cases[] = {
        text.substr(0, text.size() - 1),
        text + "end\n",
        replaced("tree ab", "tree AB"),
        replaced("tree ab", "tree ab0"),
        replaced("info fefe", "info fe"),
        replaced("movra-bundle-seal 2", "movra-bundle-seal 1"),
        replaced("movra-bundle-seal 2", "movra-bundle-seal 3"),
        replaced("anchors ", "code "),
        replaced("tree ", "code "),
        replaced("\ninfo", "\n\ninfo"),
        "",
    };
    for (const std::string& item : cases) {
        SCOPED_TRACE(item);
        EXPECT_FALSE(CodeSignature::parseSeal(item));
    }
}

TEST_F(BundleRecordsTest, ASealStandsForTheTreeItListsAndOnlyAsAnExactPrivateFileUnderTheseAnchors)
{
    const auto records = later();
    const auto full = CodeSignature::verify(outer, nullptr, &records);
    ASSERT_TRUE(full);
    struct stat status {};
    ASSERT_EQ(::stat(sealPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const auto seal = CodeSignature::parseSeal(readFile(sealPath()));
    ASSERT_TRUE(seal);
    // Three of the seal's four digests are compared here with values worked out separately. The
    // fourth, over the tree, is tested by changing it below.
    EXPECT_EQ(seal->anchors, CodeSignature::anchorsDigest());
    EXPECT_EQ(seal->code, full->signing.codeHash);
    EXPECT_EQ(seal->info, CodeSignature::hashBytes(readFile(outer + "/Contents/Info.plist")));

    // While the seal holds, the record is not read: one that misstates a
    // file's hash changes nothing, and the check says what the full one said.
    const std::string data = "Contents/Resources/sub/data.json";
    // Passes true to keep the seal, so record and seal disagree and the outcome shows which of
    // them was used.
    const auto forge = [&] { rewriteRecord(data, [](auto& file) { file.hash.fill(0); }, true); };
    forge();
    const auto sealed = CodeSignature::verify(outer, nullptr, &records);
    ASSERT_TRUE(sealed);
    // What a sealed check reports has to be complete, down to the Info.plist values, as callers do
    // not learn which way a check went.
    EXPECT_EQ(sealed->signing.codeHash, full->signing.codeHash);
    EXPECT_EQ(sealed->signing.identifier, full->signing.identifier);
    EXPECT_EQ(sealed->signing.team, full->signing.team);
    EXPECT_EQ(sealed->signing.anchor, full->signing.anchor);
    EXPECT_EQ(sealed->signing.information, full->signing.information);

    // A seal that is not an exact private file, or of other anchors or another
    // tree, is not used: the forged record then decides.
    const std::string planted = directory / "planted";
    // Reads the stored seal, changes it and writes it back with its private mode, so the altered
    // digest is the only reason to refuse it.
    const auto resealed = [&](const std::function<void(CodeSignature::BundleSeal&)>& change) {
        auto other = CodeSignature::parseSeal(readFile(sealPath()));
        ASSERT_TRUE(other);
        change(*other);
        writeFile(sealPath(), CodeSignature::writeSeal(*other), 0600);
        ASSERT_EQ(::chmod(sealPath().c_str(), 0600), 0);
    };
    struct Case {
        const char* name;
        std::function<void()> loosen;
    };
    const Case cases[] = {
        {"seal readable by others", [&] { ::chmod(sealPath().c_str(), 0644); }},
        {"seal a symbolic link", [&] {
             std::filesystem::rename(sealPath(), planted);
             std::filesystem::create_symlink(planted, sealPath());
         }},
        {"other anchors", [&] { resealed([](auto& other) { other.anchors[0] ^= 1; }); }},
        {"another tree", [&] { resealed([](auto& other) { other.tree[31] ^= 1; }); }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Each round begins without records, as the last one left an altered record and an
        // unusable seal.
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(planted);
        ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
        forge();
        ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records)) << "from the seal";
        item.loosen();
        const auto result = CodeSignature::verify(outer, nullptr, &records);
        ASSERT_FALSE(result);
        // The error is the altered record's doing: the tree itself is unchanged, so a check that
        // used the seal would have passed.
        EXPECT_EQ(result.error(), Error::modified);
    }
}

TEST_F(BundleRecordsTest, AnyChangeToAFileOfTheTreeVoidsItsSealThoughNotItsBytes)
{
    // The record misstates one file's hash: a check the seal does not carry
    // reads it and fails, one that the seal wrongly carried would pass.
    const std::string service = inner + "/Contents/Resources/service.json";
    const std::string executable = outer + "/Contents/MacOS/Outer";
    struct Case {
        const char* name;
        std::string path;
        std::function<void()> change;
    };
    // Setting the mode a file already has still moves its change time, and the rename puts another
    // inode at the path. The bytes are the same in both rows, so hashing alone would notice
    // neither.
    const Case cases[] = {
        {"status changed, bytes and mode the same", service, [&] { ASSERT_EQ(::chmod(service.c_str(), 0644), 0); }},
        {"replaced by an identical copy", executable, [&] {
             const std::string copy = directory / "copy";
             std::filesystem::copy_file(executable, copy, std::filesystem::copy_options::overwrite_existing);
             ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
             std::filesystem::rename(copy, executable);
         }},
    };
    const auto records = later();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
        // Keeps the seal, so the check that follows passes through it in spite of the wrong hash.
        rewriteRecord("Contents/Resources/sub/data.json", [](auto& file) { file.hash.fill(0); }, true);
        ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records)) << "from the seal";
        struct stat before {};
        ASSERT_EQ(::stat(item.path.c_str(), &before), 0);
        // The chmod row alters nothing but the change time, which has to fall into a later tick to
        // differ.
        pastChangeTime(before);
        item.change();
        const auto result = CodeSignature::verify(outer, nullptr, &records);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::modified);
    }
}

TEST_F(BundleRecordsTest, ALargeTreeIsListedAlikeByEveryCheckAndItsFaultsFoundInOrder)
{
    // Large enough that several threads list it.
    const std::string tree = outer + "/Contents/Resources/tree";
    // 60 folders with 3 subfolders of 10 files each make 1800 files. Each one's text holds its own
    // path and number, so no two are alike.
    for (int folderNumber = 0; folderNumber < 60; ++folderNumber) {
        for (int sub = 0; sub < 3; ++sub) {
            const std::string place = tree + "/part" + std::to_string(folderNumber) + "/sub" + std::to_string(sub);
            std::filesystem::create_directories(place);
            for (int n = 0; n < 10; ++n) writeFile(place + "/module" + std::to_string(n) + ".js", place + std::to_string(n));
        }
    }
    ASSERT_TRUE(signOuter());
    const auto records = later();
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    ASSERT_TRUE(std::filesystem::exists(sealPath()));
    // The seal stands for the tree only if each later listing is the same.
    rewriteRecord("Contents/Resources/tree/part7/sub1/module3.js", [](auto& file) { file.hash.fill(0); }, true);
    // Repeated because threads may finish in a different order each time, while the listing has to
    // come out the same. One that differed would lose the seal, and the altered record would fail
    // the check.
    for (int again = 0; again < 5; ++again) EXPECT_TRUE(CodeSignature::verify(outer, nullptr, &records)) << again;
    std::filesystem::remove(sealPath());
    // Shows that the passes before it came from the seal and not from a record that was
    // overlooked.
    EXPECT_EQ(CodeSignature::verify(outer, nullptr, &records).error(), Error::modified) << "the record decides without it";
    std::filesystem::remove_all(folder);
    // A sealed check lists the tree by itself: it must leave a fault to the record, which names it.
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    ASSERT_TRUE(std::filesystem::exists(sealPath()));

    // Each fault is found wherever it lies, and the first in the walk's order decides.
    const std::string late = tree + "/part59/sub2";
    const std::string early = tree + "/part1/sub0";
    struct Case {
        const char* name;
        // make puts the fault in and undo takes it out again, on the same tree, which is too large
        // to copy for each row. Flipping the same byte twice gives the file its old bytes back.
        std::function<void()> make;
        std::function<void()> undo;
        Error error;
    };
    // The last row has two faults with different errors. The link lies in the earlier folder, so
    // the answer has to be malformed whichever thread comes upon its fault first.
    const Case cases[] = {
        {"a link in the last folder", [&] { std::filesystem::create_symlink("module0.js", late + "/link.js"); },
         [&] { std::filesystem::remove(late + "/link.js"); }, Error::malformed},
        {"a FIFO in a folder early on", [&] { ASSERT_EQ(::mkfifo((early + "/pipe").c_str(), 0644), 0); },
         [&] { std::filesystem::remove(early + "/pipe"); }, Error::malformed},
        {"a changed byte in the last file", [&] { flipByte(late + "/module9.js", 1); }, [&] { flipByte(late + "/module9.js", 1); },
         Error::modified},
        {"a file the manifest does not list", [&] { writeFile(early + "/extra.js", "x"); },
         [&] { std::filesystem::remove(early + "/extra.js"); }, Error::modified},
        {"a link early and a changed byte late", [&] {
             std::filesystem::create_symlink("module0.js", early + "/link.js");
             flipByte(late + "/module9.js", 1);
         },
         [&] {
             std::filesystem::remove(early + "/link.js");
             flipByte(late + "/module9.js", 1);
         },
         Error::malformed},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        item.make();
        // Once without records and once with them; the answer must be the same. The cast gives
        // both entries one type, which the braced list needs.
        for (const CodeSignature::BundleRecords* used : {static_cast<const CodeSignature::BundleRecords*>(nullptr), &records}) {
            const auto result = CodeSignature::verify(outer, nullptr, used);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), item.error);
        }
        item.undo();
        // Checks the undo as well, since a fault left behind would decide the following rows.
        ASSERT_TRUE(CodeSignature::verify(outer));
    }
}

namespace {

// An access ACL that also lets `user` read and write: its mask, which the
// kernel shows as the group bits of the mode, then allows writing.
bool grantWrite(const std::string& path, std::uint32_t user)
{
    // The attribute's value is read as raw bytes, so this layout has to match the kernel's: two
    // 16-bit fields and a 32-bit one, 8 bytes without padding.
    struct Item {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t none = 0xffffffff;
    const Item items[] = {{0x01, 6, none}, {0x02, 6, user}, {0x04, 4, none}, {0x10, 6, none}, {0x20, 4, none}};
    std::string value(4, '\0');
    value[0] = 2; // the format's version, little-endian
    // Five entries of 8 bytes after the 4 bytes of the version make a value of 44 bytes.
    for (const Item& item : items) value.append(reinterpret_cast<const char*>(&item), sizeof item);
    return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

} // namespace

TEST_F(BundleRecordsTest, ARecordStandsOnlyForFilesNoneButThePersonAndRootCanWrite)
{
    // Whoever else can write a file can change its bytes and leave its
    // identity as it was (through a shared mapping already written, say):
    // here the record is made to name the file's identity after a change of
    // its bytes, as such a write would leave it, with the hash from before.
    const std::string relative = "Contents/Resources/sub/data.json";
    const std::string data = outer + "/" + relative;
    const std::string sub = outer + "/Contents/Resources/sub";
    // Root can give the file to another group. Without root the file keeps the person's group, and
    // the group's write permission alone has to be enough to refuse it.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void()> open;
        std::function<void()> close;
        bool trusted;
    };
    // Writing is opened on the file itself, by mode or by ACL, and on folders above it, where
    // someone could exchange the file without being able to write it. The first row opens nothing
    // and is the control.
    const Case cases[] = {
        {"the person's own file", [] {}, [] {}, true},
        {"a file another group can write",
         [&] {
             if (root) {
                 ASSERT_EQ(::chown(data.c_str(), static_cast<uid_t>(-1), 65534), 0);
             }
             ASSERT_EQ(::chmod(data.c_str(), 0664), 0);
         },
         [&] { ASSERT_EQ(::chmod(data.c_str(), 0644), 0); }, false},
        {"a file everyone can write", [&] { ASSERT_EQ(::chmod(data.c_str(), 0646), 0); },
         [&] { ASSERT_EQ(::chmod(data.c_str(), 0644), 0); }, false},
        {"a file an ACL lets another user write", [&] { ASSERT_TRUE(grantWrite(data, 65534)) << std::strerror(errno); },
         [&] {
             // Removing the ACL leaves the group bits its mask had set, so the chmod after it is
             // needed to get 0644 back.
             ASSERT_EQ(::removexattr(data.c_str(), "system.posix_acl_access"), 0);
             ASSERT_EQ(::chmod(data.c_str(), 0644), 0);
         },
         false},
        {"a folder above it that others can write", [&] { ASSERT_EQ(::chmod(sub.c_str(), 0757), 0); },
         [&] { ASSERT_EQ(::chmod(sub.c_str(), 0755), 0); }, false},
        {"the bundle's own folder, which the group can write", [&] { ASSERT_EQ(::chmod(outer.c_str(), 0775), 0); },
         [&] { ASSERT_EQ(::chmod(outer.c_str(), 0755), 0); }, false},
    };
    const auto records = later();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
        // Taken before open(), while the file still qualified, so it has the entry that the record
        // made afterwards lacks.
        const std::string earlier = readFile(recordPath());
        item.open();
        // Not recorded while others can write it, and so the tree is not sealed.
        std::filesystem::remove(sealPath());
        ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
        const auto record = CodeSignature::parseRecord(readFile(recordPath()));
        ASSERT_TRUE(record);
        // The check passes in every row. What differs is whether the file gets an entry, and with
        // it whether the tree gets a seal.
        EXPECT_EQ(std::any_of(record->files.begin(), record->files.end(), [&](const auto& file) { return file.path == relative; }),
                  item.trusted);
        EXPECT_EQ(std::filesystem::exists(sealPath()), item.trusted);

        // The record from before anyone else could write the file, made to
        // name it as it is after its bytes changed.
        writeFile(recordPath(), earlier, 0600);
        ASSERT_EQ(::chmod(recordPath().c_str(), 0600), 0);
        // Hashed before the flip, so it is the hash the manifest lists. Together with the identity
        // read after the flip it makes an entry that hides the change if it is believed.
        const auto hash = CodeSignature::hashBytes(readFile(data));
        flipByte(data, 2);
        rewriteRecord(relative, [&](auto& file) {
            file.file = *FileIdentity::read(data);
            file.hash = hash;
        });
        const auto result = CodeSignature::verify(outer, nullptr, &records);
        if (item.trusted) {
            // The bytes are wrong and the check passes all the same, which shows that the entry
            // works. In the other rows it is therefore the write permission that keeps it from
            // being used.
            EXPECT_TRUE(result) << "the person's own record is believed";
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), Error::modified);
        }
        // Undone while the file is still open to others; the next row starts from the original
        // bytes with a new record.
        flipByte(data, 2);
        item.close();
    }
}

TEST_F(BundleRecordsTest, ARecordStandsForNoFileOfAnotherUser)
{
    // An unprivileged process cannot change a file's owner.
    if (::geteuid() != 0) MOVRA_SKIP_LACKING(root) << "handing a file to another user needs root";
    const std::string relative = "Contents/Resources/sub/data.json";
    const std::string data = outer + "/" + relative;
    const auto records = later();
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    const std::string earlier = readFile(recordPath());
    // The group argument of -1 leaves the group alone, so the owner is all that changes.
    ASSERT_EQ(::chown(data.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    std::filesystem::remove(sealPath());
    ASSERT_TRUE(CodeSignature::verify(outer, nullptr, &records));
    EXPECT_FALSE(std::filesystem::exists(sealPath()));
    const auto record = CodeSignature::parseRecord(readFile(recordPath()));
    ASSERT_TRUE(record);
    // The bundle passes as a whole and the rest of it may be recorded; the other user's file gets
    // no entry.
    EXPECT_TRUE(std::none_of(record->files.begin(), record->files.end(), [&](const auto& file) { return file.path == relative; }));

    writeFile(recordPath(), earlier, 0600);
    ASSERT_EQ(::chmod(recordPath().c_str(), 0600), 0);
    const auto hash = CodeSignature::hashBytes(readFile(data));
    flipByte(data, 2);
    // The same hidden change as in the test above: the old hash under the identity the file has
    // after the flip.
    rewriteRecord(relative, [&](auto& file) {
        file.file = *FileIdentity::read(data);
        file.hash = hash;
    });
    const auto result = CodeSignature::verify(outer, nullptr, &records);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::modified);
}

namespace {

// A folder of its own in `base`, removed with all it holds.
class FolderIn final {
public:
    // If the folder cannot be made, path_ stays empty; callers look at path() before they use it.
    explicit FolderIn(const std::string& base)
    {
        std::string pattern = base + "/movra-test-XXXXXX";
        // mkdtemp() writes the chosen name into the pattern, which is why it needs a buffer of its
        // own. It makes the folder with mode 0700, and the chmod then lets others read it but not
        // write.
        if (::mkdtemp(pattern.data()) && ::chmod(pattern.c_str(), 0755) == 0) path_ = pattern;
    }
    ~FolderIn()
    {
        std::error_code ignored;
        // The overload with an error code does not throw for a file it cannot remove, which
        // matters in a destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the original still uses it.
    FolderIn(const FolderIn&) = delete;
    FolderIn& operator=(const FolderIn&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A tmpfs the tests may write in: /dev/shm, or /tmp where it is one.
std::optional<std::string> tmpfsBase()
{
    for (const char* base : {"/dev/shm", "/tmp"}) {
        struct statfs status {};
        // /tmp is an ordinary folder on many systems, so the file system's type is asked for and
        // not taken from the name.
        if (::statfs(base, &status) == 0 && status.f_type == TMPFS_MAGIC && ::access(base, W_OK | X_OK) == 0) {
            return std::string(base);
        }
    }
    return std::nullopt;
}

// A shared writable mapping of a file, taken while others could open the file
// for writing and kept once its descriptor is closed, as another user's would
// be. Its page is written at once: a later write through it sets no time.
class WritableMapping final {
public:
    explicit WritableMapping(const std::string& path)
    {
        const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        struct stat status {};
        // An empty file cannot be mapped. Each early return leaves bytes_ null, which the bool
        // conversion reports as a failure.
        if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_size <= 0) return;
        size_ = static_cast<std::size_t>(status.st_size);
        void* bytes = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (bytes == MAP_FAILED) return;
        bytes_ = static_cast<volatile char*>(bytes);
        // Stores the byte that is there already, so the first write to the page, with its effect
        // on the file's times, happens now. Without volatile the compiler could drop the store.
        bytes_[0] = bytes_[0];
    }
    ~WritableMapping() { release(); }
    WritableMapping(const WritableMapping&) = delete;
    WritableMapping& operator=(const WritableMapping&) = delete;
    explicit operator bool() const { return bytes_ != nullptr; }
    std::size_t size() const { return size_; }
    // The offset has to be below size() and the mapping still held; neither is checked here.
    void flip(std::size_t offset) { bytes_[offset] = static_cast<char>(bytes_[offset] ^ 1); }
    void release()
    {
        if (bytes_) ::munmap(const_cast<char*>(bytes_), size_);
        // Lets the destructor call release() again after a test has already let the mapping go.
        bytes_ = nullptr;
    }

private:
    volatile char* bytes_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace

TEST_F(BundleRecordsTest, AFileSomeoneHoldsOpenForWritingIsNeitherRecordedNorSealed)
{
    // Made private after another user mapped it writable, a file no one else
    // can open for writing any more can still be written through that
    // mapping, and the write moves none of its times. While anyone holds it
    // so, no record or seal stands for it, so such a write is always seen.
    const auto tmpfs = tmpfsBase();
    struct Place {
        const char* name;
        std::string base;
    };
    // Run on the file system of the working folder and, where there is one to write in, on a
    // tmpfs, since how open writers are found may depend on the file system.
    std::vector<Place> places{{"the build tree's file system", std::filesystem::current_path().string()}};
    if (tmpfs) places.push_back({"tmpfs", *tmpfs});
    enum class Kind { resource, manifest, executable };
    const struct {
        const char* name;
        Kind kind;
        std::string relative; // in the bundle, or the stand-alone executable's name
        std::size_t flipped;  // the byte a later write through the mapping changes
    } files[] = {
        {"a resource", Kind::resource, "Contents/Resources/sub/data.json", 2},
        {"the manifest", Kind::manifest, "Contents/_MovraSignature/Manifest", 0},
        {"a stand-alone executable", Kind::executable, "engine", 100},
    };
    const auto records = later();
    for (const Place& place : places) {
        for (const auto& file : files) {
            // The second round lets the mapping go before the check. It shows that the file is
            // recorded again, so the refusal comes from the open mapping and not from the file
            // having once been writable.
            for (const bool kept : {true, false}) {
                SCOPED_TRACE(std::string(place.name) + ", " + file.name + (kept ? ", mapping kept" : ", mapping let go"));
                FolderIn folderIn(place.base);
                ASSERT_FALSE(folderIn.path().empty()) << std::strerror(errno);
                const std::string bundle = folderIn.path() + "/Copy.app";
                std::filesystem::copy(outer, bundle, std::filesystem::copy_options::recursive);
                const std::string engine = folderIn.path() + "/engine";
                writeFile(engine, readFile(outer + "/Contents/MacOS/Outer"), 0755);
                ASSERT_EQ(::chmod(engine.c_str(), 0755), 0);
                const bool executable = file.kind == Kind::executable;
                const std::string path = executable ? engine : bundle + "/" + file.relative;
                // The manifest's signature line is at its end: a sealed check reads only its head.
                const std::size_t size = static_cast<std::size_t>(std::filesystem::file_size(path));
                // The manifest ends in digits and a newline: size - 1 is the newline, size - 2 the
                // last digit and size - 3 the digit before it, within the signature.
                const std::size_t at = file.kind == Kind::manifest ? size - 3 : file.flipped;

                struct stat before {};
                ASSERT_EQ(::stat(path.c_str(), &before), 0);
                // Open to everyone only while the mapping is made. The mode from before is put
                // back next, so by its permissions the file looks private to the check.
                ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
                WritableMapping mapping(path);
                ASSERT_TRUE(mapping) << std::strerror(errno);
                ASSERT_EQ(::chmod(path.c_str(), before.st_mode & 07777), 0);
                if (!kept) mapping.release();

                // Whatever record and seal are found below were then made by this one check.
                std::filesystem::remove_all(folder);
                CodeSignature::clearCache();
                ASSERT_TRUE(CodeSignature::verify(executable ? engine : bundle, nullptr, &records));
                const FileIdentity checked = *FileIdentity::read(executable ? engine : bundle);
                const std::string record = folder + "/" + CodeSignature::BundleRecords::recordName(checked);
                const std::string seal = folder + "/" + CodeSignature::BundleRecords::sealName(checked);
                if (executable) {
                    // The record of a single executable stands or falls with that file, so there
                    // is none at all while the mapping is held.
                    EXPECT_EQ(std::filesystem::exists(record), !kept);
                } else {
                    const auto parsed = CodeSignature::parseRecord(readFile(record));
                    ASSERT_TRUE(parsed) << "the rest of the bundle is recorded";
                    const bool named = std::any_of(parsed->files.begin(), parsed->files.end(),
                                                   [&](const auto& recorded) { return recorded.path == file.relative; });
                    // Only a resource that is no longer mapped has an entry. The manifest is not
                    // listed among the files in either case; for it the seal alone shows the
                    // difference.
                    EXPECT_EQ(named, file.kind == Kind::resource && !kept);
                    EXPECT_EQ(std::filesystem::exists(seal), !kept);
                }
                // With the mapping gone there is nothing left to write through.
                if (!kept) continue;

                // Changes the byte without opening the file. The check afterwards must fail
                // although a check has passed before, so it has to read the file again.
                mapping.flip(at);
                CodeSignature::clearCache();
                EXPECT_FALSE(CodeSignature::verify(executable ? engine : bundle, nullptr, &records))
                    << "a write through the kept mapping passed";
            }
        }
    }
    // Comes last, so the checks on the first file system have run and count even where the test is
    // then marked as skipped.
    if (!tmpfs) MOVRA_SKIP_LACKING(machine) << "checked on the build tree's file system only: no tmpfs to write in";
}

namespace {

// A disk image attached to a free loop device, detached once the last user
// lets go of it.
class LoopDevice final {
public:
    static std::optional<LoopDevice> attach(const std::string& image)
    {
        const UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        // Asking for a free number reserves nothing. If another process takes the device first,
        // LOOP_CONFIGURE fails and the caller gets no device.
        const int number = control ? ::ioctl(control.get(), LOOP_CTL_GET_FREE) : -1;
        if (number < 0) return std::nullopt;
        LoopDevice device;
        device.path = "/dev/loop" + std::to_string(number);
        device.fd.reset(::open(device.path.c_str(), O_RDWR | O_CLOEXEC));
        // Needed only until the device is configured, as the kernel then holds the image open
        // itself.
        const UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(file.get());
        // The device detaches at its last close. The descriptor kept in the result therefore has
        // to stay open over unmounting and mounting again, or the number would no longer belong to
        // this image.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (!device.fd || !file || ::ioctl(device.fd.get(), LOOP_CONFIGURE, &config) != 0) return std::nullopt;
        return device;
    }
    std::string path;
    UniqueFd fd;
};

// Runs `body` in a child process with a mount namespace of its own, so that
// nothing it mounts outlives it; its exit status, or -1.
int inOwnMounts(const std::function<int()>& body)
{
    const pid_t child = forkRunning([&] {
        // Making every mount private comes after the new namespace: mounts shared with the
        // parent's would carry new ones back to it. 70 is the status for failing here, so body has
        // to use others.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 70;
        return body();
    });
    int status = 0;
    // A child ended by a signal has no exit status, so it is reported as -1 like a failed fork.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST_F(BundleRecordsTest, ABundleOnADiskImageIsCheckedInFullEveryTime)
{
    // Edited beneath its file system and mounted again on the same loop
    // device, a file keeps every key: device, inode, times.
    if (::geteuid() != 0) MOVRA_SKIP_LACKING(root) << "mounting a disk image needs root";
    // Has to be found in the image in one place only, as its offset is where the file's data will
    // be edited.
    const std::string marker = "a resource whose bytes the image holds once";
    writeFile(outer + "/Contents/Resources/marker.txt", marker);
    ASSERT_TRUE(signOuter());
    const std::string staging = directory / "staging";
    std::filesystem::create_directories(staging);
    std::filesystem::copy(outer, staging + "/Outer App.app", std::filesystem::copy_options::recursive);
    const std::string image = directory / "bundle.img";
    // mke2fs fills the new file system from the staging folder, so nothing has to be mounted to
    // copy the bundle in. The quotes are for the spaces in the paths, which must not hold a single
    // quote themselves.
    const std::string command = std::string("'") + MOVRA_MKE2FS_PROGRAM + "' -q -F -t ext4 -d '" + staging + "' '" + image + "' 64M";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string bytes = readFile(image);
    const auto at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    // With a second copy in the image the edit could miss the one that the file is read from.
    ASSERT_EQ(bytes.find(marker, at + 1), std::string::npos);
    const std::string mounted = directory / "mounted";
    std::filesystem::create_directories(mounted);
    const std::string bundle = mounted + "/Outer App.app";
    const auto records = later();

    // The child's exit status is all that comes back from it, so each point of failure has a
    // number of its own. Counting on from 71 gives 77 for noLoopDevice and 79 for changeUnseen;
    // the text of the last expectation repeats these numbers and has to be changed with them.
    enum Step {
        passed = 0,
        notMounted = 71,
        firstCheckFailed,
        recorded,
        notUnmounted,
        notEdited,
        notMountedAgain,
        noLoopDevice,
        keysChanged,
        changeUnseen,
    };
    // Assertions made in the child would not reach the test's own process, so the steps return
    // their outcome and do not assert.
    const int step = inOwnMounts([&]() -> int {
        const auto loop = LoopDevice::attach(image);
        if (!loop) return noLoopDevice;
        if (::mount(loop->path.c_str(), mounted.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) return notMounted;
        if (!CodeSignature::verify(bundle, nullptr, &records)) return firstCheckFailed;
        const auto identity = FileIdentity::read(bundle);
        // Neither a record nor a seal may be left for this bundle, although it passed and the
        // clock given is late enough for its files.
        if (!identity || std::filesystem::exists(folder + "/" + CodeSignature::BundleRecords::recordName(*identity))
            || std::filesystem::exists(folder + "/" + CodeSignature::BundleRecords::sealName(*identity))) {
            return recorded;
        }
        if (::umount(mounted.c_str()) != 0) return notUnmounted;
        const UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
        const char changed = 'A';
        // Puts an A over the marker's first letter, a small a. The length stays and no write goes
        // through the file system, so the file's times do not move.
        if (!file || ::pwrite(file.get(), &changed, 1, static_cast<off_t>(at)) != 1) return notEdited;
        if (::mount(loop->path.c_str(), mounted.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) return notMountedAgain;
        const auto again = FileIdentity::read(bundle);
        // Makes sure the case is the one intended: identical identity with other bytes. If the
        // identity had changed, finding the edit would prove nothing.
        if (!again || *again != *identity) return keysChanged;
        const auto result = CodeSignature::verify(bundle, nullptr, &records);
        // Any other error counts as changeUnseen as well, so only finding the changed bytes
        // passes.
        return !result && result.error() == Error::modified ? passed : changeUnseen;
    });
    if (step == noLoopDevice) MOVRA_SKIP_LACKING(machine) << "no loop device to be had here";
    EXPECT_EQ(step, passed) << "71 not mounted, 72 first check failed, 73 recorded, 74 not unmounted, 75 not edited, "
                               "76 not mounted again, 78 the keys changed after all, 79 the changed bytes passed";
}

// What a program that links OpenSSL's digests alone prints for its check of
// `bundle`: "pass" or the failure, and whether it loaded the system's OpenSSL.
std::string digestOnlyCheck(const std::string& bundle, const std::string& cache)
{
    // The paths are quoted for their spaces and must not contain a single quote.
    const std::string command = std::string("'") + PLATFORM_DIGEST_ONLY_CHILD + "' '" + bundle + "' '" + cache + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "no child";
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // Output from a child that ended badly is marked, so it cannot equal one of the expected
    // texts.
    return ::pclose(pipe) == 0 ? output : "child failed: " + output;
}

TEST_F(BundleRecordsTest, AProgramWithOnlyTheDigestsLoadsOpenSslJustToVerifyASignature)
{
    // The order of these two calls matters: the first finds no records and leaves the seal which
    // the second then uses. Each runs in a process of its own, so the cache folder is all they
    // share.
    EXPECT_EQ(digestOnlyCheck(outer, cache), "pass loaded\n") << "the full check verifies the manifest's signature";
    EXPECT_EQ(digestOnlyCheck(outer, cache), "pass unloaded\n") << "the sealed check verifies none";

    // A signature that does not verify is refused as before, by the library loaded for it.
    std::filesystem::remove_all(folder);
    const std::string manifest = outer + "/Contents/_MovraSignature/Manifest";
    std::string text = readFile(manifest);
    const auto signature = text.rfind("signature ");
    ASSERT_NE(signature, std::string::npos);
    // The first digit after the label of 10 characters. Another valid digit takes its place, so
    // the line still parses and the signature has to be verified to be found wrong.
    char& digit = text[signature + std::string_view("signature ").size()];
    digit = digit == '0' ? '1' : '0';
    writeFile(manifest, text);
    EXPECT_EQ(digestOnlyCheck(outer, cache), std::string(CodeSignature::describe(Error::badSignature)) + " loaded\n");
}
