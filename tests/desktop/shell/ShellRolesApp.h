#pragma once

// The roles of a shell tested without a window or a web view: the event loop
// of a core application runs their timers.

#include <QCoreApplication>

inline QCoreApplication& rolesApp()
{
    static QCoreApplication* instance = [] {
        static int argc = 1;
        static char name[] = "desktop_shell_roles_test";
        static char* argv[] = {name, nullptr};
        return new QCoreApplication(argc, argv);
    }();
    return *instance;
}
