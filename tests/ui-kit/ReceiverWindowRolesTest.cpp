// What assistive tools are told each kind of window is, once the apps have
// installed the kit's window roles: a window is a frame or a dialog, never a
// filler, and what has a role of its own (a message box, a control) keeps it.

#include "UiKitTestSupport.h"

#include "ui-kit/ReceiverScreenFit.h"
#include "ui-kit/ReceiverWindowRoles.h"
#include "ui-kit/KitCardWindow.h"

#include <QAccessible>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

TEST(WindowRoles, WindowsAreFramesOrDialogsAndOthersKeepTheirRoles)
{
    UiKitTest::app();
    ReceiverWindowRoles::installAccessibleRoles();
    struct Case {
        const char* name;
        std::function<QWidget*()> make;
        QAccessible::Role role;
    };
    const std::vector<Case> cases{
        {"a plain window", [] { return new QWidget(nullptr, Qt::Window); }, QAccessible::Window},
        {"a plain widget of dialog type", [] { return new QWidget(nullptr, Qt::Dialog); }, QAccessible::Dialog},
        {"the tray's drop-down panel",
         [] { return ReceiverScreenFit::scrollingWindow(Qt::Tool | Qt::FramelessWindowHint); }, QAccessible::Window},
        {"the wizard's card", [] { return new KitCardWindow(new QWidget, QSize(560, 400)); }, QAccessible::Window},
        {"a dialog", [] { return new QDialog; }, QAccessible::Dialog},
        {"a message box", [] { return new QMessageBox; }, QAccessible::AlertMessage},
        {"a button", [] { return new QPushButton(QStringLiteral("다음")); }, QAccessible::Button},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> widget(c.make());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget.get());
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), c.role);
    }
    // Inside a window a plain widget stays a part of it.
    QWidget window(nullptr, Qt::Window);
    auto* part = new QWidget(&window);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(part);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Client);
}

} // namespace
