// A planted fault: a program that leaks a block of its own, says "ready" and
// waits for SIGTERM, then ends as the apps do on it, its leak check at exit
// included (ci-planted.sh, through ChildLeak.cpp).
#include <signal.h>

#include <cstdio>
#include <string>

namespace {

[[gnu::noinline]] void leakAString()
{
    static_cast<void>(new std::string(64, 'c'));
}

} // namespace

int main()
{
    sigset_t terminate;
    ::sigemptyset(&terminate);
    ::sigaddset(&terminate, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &terminate, nullptr);
    leakAString();
    std::puts("ready");
    std::fflush(stdout);
    int number = 0;
    ::sigwait(&terminate, &number);
    return 0;
}
