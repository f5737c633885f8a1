// The state root as an ordinary user meets another user's folder: each user
// is a child process root turns into that user.

#include "receiver/core/ReceiverSingleInstance.h"

#include "receiver/core/ReceiverTestBundle.h"
#include "support/SkipStatus.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

using namespace ReceiverSingleInstance;
using ReceiverTest::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

constexpr uid_t person = 65533;
constexpr uid_t other = 65534;
constexpr int notThatUser = 100;

// Runs `body` as `uid` in a child; its return value is the child's exit status.
int as(uid_t uid, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(notThatUser);
        ::umask(022);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST(ReceiverSingleInstance, ARootOfAnotherUserIsRefusedAsSharedWhateverItsMode)
{
    if (::geteuid() != 0) MOVRA_SKIP_LACKING(root) << "acting as two other users needs root";
    // A folder someone else made in a shared temporary folder, or one another
    // user put in place of the person's own inside a parent anyone can write:
    // its owner can replace the lock file and the socket whatever its mode.
    const struct {
        const char* label;
        mode_t mode;
        bool replaced; // the person's own root was there first
    } cases[] = {
        {"another user's root everyone can write", 0777, false},
        {"another user's root everyone can write, sticky", 01777, false},
        {"another user's root only its owner can write", 0755, false},
        {"replaced inside a parent everyone can write", 0777, true},
        {"replaced inside a parent everyone can write, by a folder only its owner can write", 0755, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        TemporaryDirectory parent;
        ASSERT_EQ(::chmod(parent.path().c_str(), 0777), 0);
        const std::string root = parent.path() + "/state";
        if (test.replaced) {
            ASSERT_EQ(as(person, [&] { return ::mkdir(root.c_str(), 0700) == 0 ? 0 : 1; }), 0) << "the person's own root";
        }
        // The parent is not sticky: the other user may move the person's root
        // aside and make its own in its place.
        ASSERT_EQ(as(other,
                     [&] {
                         if (test.replaced && ::rename(root.c_str(), (root + "-aside").c_str()) != 0) return 1;
                         return ::mkdir(root.c_str(), 0700) == 0 && ::chmod(root.c_str(), test.mode) == 0 ? 0 : 2;
                     }),
                  0)
            << "the other user's root";

        const int seen = as(person, [&] {
            const auto outcome = acquire(root);
            const auto* shared = std::get_if<Shared>(&outcome);
            if (!shared) return 1;
            if (shared->mode != test.mode || shared->owner != other) return 2;
            std::error_code error;
            return fs::is_empty(root, error) && !error ? 0 : 3;
        });
        EXPECT_EQ(seen, 0) << "1: not refused as shared, 2: another mode or owner named, 3: something made there";
    }
}

TEST(ReceiverSingleInstance, ARootInAnotherUsersFolderIsRefusedWhateverTheFolderMode)
{
    if (::geteuid() != 0) MOVRA_SKIP_LACKING(root) << "acting as two other users needs root";
    // The folder's owner can move the person's root away whatever its mode
    // and sticky bit.
    for (const mode_t mode : {0755U, 01777U}) {
        SCOPED_TRACE(mode);
        TemporaryDirectory place;
        const std::string folder = place.path() + "/theirs";
        const std::string root = folder + "/state";
        ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        ASSERT_EQ(::chown(root.c_str(), person, person), 0);
        ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        const int seen = as(person, [&] {
            const auto outcome = acquire(root);
            const auto* shared = std::get_if<Shared>(&outcome);
            if (!shared) return 1;
            if (shared->folder != folder || shared->mode != mode || shared->owner != other) return 2;
            std::error_code error;
            return fs::is_empty(root, error) && !error ? 0 : 3;
        });
        EXPECT_EQ(seen, 0) << "1: not refused, 2: another folder, mode or owner named, 3: something made there";
    }
}
