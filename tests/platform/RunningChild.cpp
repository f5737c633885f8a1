// Test helper: waits for a signal. With "--ignore-term" as its first argument
// it ignores SIGTERM, so only SIGKILL ends it. Any further arguments are only
// there to be read back from /proc.
// It never ends on its own while its test runs, however long a loaded machine
// takes: a stand-in that left after a while would pass for one that obeyed
// SIGTERM. It ends soon after the process that started it instead (that
// process's threads may come and go: no death signal of the thread), and at
// the latest after CTest's longest limit (20 minutes).

#include <signal.h>
#include <unistd.h>

#include <string_view>

int main(int argc, char** argv)
{
    const pid_t parent = ::getppid();
    if (argc > 1 && std::string_view(argv[1]) == "--ignore-term") ::signal(SIGTERM, SIG_IGN);
    // Tests send SIGTERM only once this line is readable.
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 3;
    for (int i = 0; i < 12000 && ::getppid() == parent; ++i) ::usleep(100000);
    return 0;
}
