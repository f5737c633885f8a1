// The web view takes the keyboard on a real X screen while the accessibility
// bridge is on and the kit's accessibility factory is installed, as in the
// desktop app on a person's desktop: Qt then asks the factory about the web
// engine's own objects, which the sanitized build must survive. Run by
// keyboard-screen.sh (an Xvfb screen, a session bus, the bridge on).
#include "support/QtWaitUntil.h"
#include "support/SkipStatus.h"
#include "ui-kit/ReceiverKitText.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using TestSupport::waitUntilPumping;

// What the page makes of `script`; nothing when it never answers.
std::optional<QString> evaluated(QWebEnginePage& page, const QString& script)
{
    auto answer = std::make_shared<std::optional<QString>>();
    page.runJavaScript(script, [answer](const QVariant& result) { *answer = result.toString(); });
    if (!waitUntilPumping([&] { return answer->has_value(); })) return std::nullopt;
    return *answer;
}

TEST(WebViewKeyboard, TheWebViewTakesTheKeyboardBesideTheKitsAccessibleWidgets)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "runs on an X screen (keyboard-screen.sh)";
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // The kit's two kinds of accessible widget, which install its factory;
    // handed to it before anything gives them a face (a label's text would).
    auto* valued = new QWidget;
    ReceiverKitText::setAccessibleValue(valued, QStringLiteral("3 of 5"));
    auto* hidden = new QWidget;
    ReceiverKitText::hideFromAccessibility(hidden);
    auto* view = new QWebEngineView;
    layout->addWidget(valued);
    layout->addWidget(hidden);
    layout->addWidget(view);
    window.resize(640, 480);

    bool loaded = false;
    QObject::connect(view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
    view->setHtml(QStringLiteral("<html><body><input id='field'></body></html>"));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(waitUntilPumping([&] { return loaded; })) << "the page never loaded";
    ASSERT_TRUE(waitUntilPumping([] { return QAccessible::isActive(); }))
        << "the accessibility bridge is off: the factory would never be asked";
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    view->setFocus(Qt::OtherFocusReason);
    // The page's field takes the keyboard within the view once the view has it.
    ASSERT_TRUE(waitUntilPumping([&] {
        if (view->focusProxy() == nullptr || !view->focusProxy()->hasFocus()) return false;
        return evaluated(*view->page(), QStringLiteral("document.getElementById('field').focus();"
                                                       "document.activeElement.id")) == QStringLiteral("field");
    })) << "the web view never took the keyboard";
    QTest::keyClicks(view->focusProxy(), QStringLiteral("typed"));
    std::optional<QString> typed;
    const QString field = QStringLiteral("document.getElementById('field').value");
    EXPECT_TRUE(waitUntilPumping([&] { return (typed = evaluated(*view->page(), field)) == QStringLiteral("typed"); }))
        << "the page's field holds \"" << typed.value_or(QStringLiteral("(no answer)")).toStdString() << "\"";

    // The kit's own widgets still get their accessible faces from the factory.
    QAccessibleInterface* valuedFace = QAccessible::queryAccessibleInterface(valued);
    ASSERT_NE(valuedFace, nullptr);
    EXPECT_EQ(valuedFace->text(QAccessible::Value), QStringLiteral("3 of 5"));
    QAccessibleInterface* hiddenFace = QAccessible::queryAccessibleInterface(hidden);
    ASSERT_NE(hiddenFace, nullptr);
    EXPECT_TRUE(hiddenFace->state().invisible);
    // And a widget the factory was never handed keeps Qt's own face.
    auto* plain = new QLabel(QStringLiteral("plain"));
    layout->addWidget(plain);
    ASSERT_TRUE(waitUntilPumping([&] { return plain->isVisible(); }));
    QAccessibleInterface* plainFace = QAccessible::queryAccessibleInterface(plain);
    ASSERT_NE(plainFace, nullptr);
    EXPECT_FALSE(plainFace->state().invisible);
    EXPECT_TRUE(plainFace->text(QAccessible::Value).isEmpty());
}

} // namespace
