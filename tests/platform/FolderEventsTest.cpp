/*
 * Checks that inotify bytes are cut into events correctly and that draining a descriptor is
 * bounded. The first test feeds hand-made records, whole and truncated, to the walker and compares
 * what it reports. The second makes real events in a temporary directory, more than one drain may
 * take, and counts how many arrive with each call.
 */
#include "platform/FolderEvents.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Holds its own copy of the name, so that it can be compared after the walk is over.
struct Seen {
    int watch;
    std::uint32_t mask;
    std::string name;
    bool operator==(const Seen&) const = default;
};

// One inotify record as the kernel writes it: the header, then the name padded with NULs to `len`.
std::string record(int watch, std::uint32_t mask, const std::string& name, std::uint32_t len)
{
    inotify_event header{};
    header.wd = watch;
    header.mask = mask;
    header.len = len;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    std::string padded = name;
    // A name as long as `len` gets no NUL at all, which the case with sixteen characters uses to
    // check that the end of a name is also found without one.
    padded.resize(len, '\0');
    return bytes + padded;
}

std::vector<Seen> walk(const std::string& bytes)
{
    std::vector<Seen> seen;
    FolderEvents::forEach(std::span<const char>(bytes.data(), bytes.size()), [&](const FolderEvents::Event& event) {
        seen.push_back({event.watch, event.mask, std::string(event.name)});
    });
    return seen;
}

TEST(FolderEvents, CutsWholeRecordsAndStopsAtOneThatRunsPastTheBytes)
{
    const std::string two = record(1, IN_CREATE, "request.json", 16) + record(2, IN_DELETE_SELF, "", 0);
    struct Case {
        const char* label;
        std::string bytes;
        std::vector<Seen> expected;
    };
    // The truncated cases miss by a single byte. The name case announces 64 bytes and leaves 63,
    // and the cut headers have one byte less than a full one. Whole records before the cut must
    // still be reported.
    const std::vector<Case> cases{
        {"nothing", "", {}},
        {"two records, a name and the folder itself", two,
         {{1, IN_CREATE, "request.json"}, {2, IN_DELETE_SELF, ""}}},
        {"a name that fills its padding exactly", record(3, IN_MOVED_TO, "0123456789abcdef", 16),
         {{3, IN_MOVED_TO, "0123456789abcdef"}}},
        {"a header cut short", two.substr(0, two.size() - 1),
         {{1, IN_CREATE, "request.json"}}},
        {"a name longer than what is left", record(4, IN_CREATE, "x", 64).substr(0, sizeof(inotify_event) + 63), {}},
        {"a name that reaches the end exactly, then a cut header",
         record(5, IN_ATTRIB, "a", 8) + std::string(sizeof(inotify_event) - 1, '\0'), {{5, IN_ATTRIB, "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(walk(c.bytes), c.expected);
    }
}

TEST(FolderEvents, DrainReadsWhatIsQueuedAndLeavesAFloodForTheNextWakeUp)
{
    TestSupport::TempDir temp;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int watch = ::inotify_add_watch(fd, temp.path().c_str(), IN_CREATE);
    ASSERT_GE(watch, 0);

    // Names of 6 bytes are padded to 16: 32 bytes an event, so each read takes
    // a known number and the bound falls between two drains.
    const std::size_t perRead = FolderEvents::readBytes / (sizeof(inotify_event) + 16);
    const std::size_t bounded = perRead * FolderEvents::maxReads;
    const std::size_t files = bounded + 100;
    // Five digits keep each name at the same length for up to 100000 files, and with it the size
    // of each event.
    const auto fileName = [](std::size_t i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05zu", i);
        return std::string(name);
    };
    for (std::size_t i = 0; i < files; ++i) {
        const int file = ::open((temp.path() + "/" + fileName(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
    }

    // Collected across all three drains, so the sizes checked below are running totals: first the
    // bound, then the 100 left over, then no change.
    std::vector<std::string> names;
    const auto collect = [&](const FolderEvents::Event& event) {
        EXPECT_EQ(event.watch, watch);
        EXPECT_TRUE(event.mask & IN_CREATE);
        names.emplace_back(event.name);
    };
    FolderEvents::drain(fd, collect);
    EXPECT_EQ(names.size(), bounded);
    FolderEvents::drain(fd, collect);
    ASSERT_EQ(names.size(), files);
    // The first and last names show that the order of creation survives the break between two
    // drains.
    EXPECT_EQ(names.front(), fileName(0));
    EXPECT_EQ(names.back(), fileName(files - 1));

    // Empty: returns at once rather than waiting for more.
    FolderEvents::drain(fd, collect);
    EXPECT_EQ(names.size(), files);
    ::close(fd);
}

} // namespace
