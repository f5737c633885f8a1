/*
 * Looks up the current user's home directory in the password database, without consulting the
 * environment.
 */
#include "relay/trust/ClaudeUserHome.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace ClaudeUserHome {

std::optional<std::string> passwordHome()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry returns 0 with a null result, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir
        || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

} // namespace ClaudeUserHome
