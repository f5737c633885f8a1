#pragma once

// A development configuration whose home is `home`.

#include "desktop/shell/ShellConfiguration.h"

inline ShellConfiguration shellConfigurationFor(const char* home)
{
    PropertyList::Dictionary info;
    info.emplace("MovraEnvironment", PropertyList::Value{std::string("dev")});
    info.emplace("MovraStartURL", PropertyList::Value{std::string(home)});
    return *ShellConfiguration::make(info);
}
