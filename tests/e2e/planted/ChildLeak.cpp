// A planted fault: a test that passes, but the process it started leaks at
// exit. The test ends it as the tests end what they leave behind
// (TestSupport::endProcesses); the child's leak must fail this program and
// reach the run's reports (ci-planted.sh).
#include "support/EndProcesses.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

extern char** environ;

namespace {

TEST(PlantedChildLeak, EndsALeakingChildAsTheTestsEndWhatTheyLeave)
{
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    char* arguments[] = {const_cast<char*>(MOVRA_LEAKING_CHILD), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, MOVRA_LEAKING_CHILD, &actions, nullptr, arguments, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    char line[16] = {};
    FILE* said = ::fdopen(ready[0], "r");
    ASSERT_NE(said, nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, said), nullptr) << "the child never said it was ready";
    std::fclose(said);
    TestSupport::endProcesses({child});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Ended by its own exit, its leak check's status: not killed.
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
}

} // namespace
