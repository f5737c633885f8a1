/*
 * Gathers the texts of a widget tree into one flat list, each tagged with the widget it came from.
 * The walk takes the window first and its descendants after, and for each widget reads generic
 * properties, the accessibility interface and class-specific contents, all through one filter that
 * drops blanks. Repeats are kept, so one string can appear several times for the same widget.
 */
#include "support/WindowTexts.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace WindowTexts {

namespace {

// Whitespace alone counts as no text, but what is kept is stored untrimmed, so " OK " keeps its
// spaces.
void add(std::vector<Text>& texts, const QWidget& widget, const QString& text)
{
    if (text.trimmed().isEmpty()) return;
    const QString where = widget.objectName().isEmpty() ? QString::fromLatin1(widget.metaObject()->className())
                                                        : widget.objectName();
    texts.push_back({where, text});
}

void collect(std::vector<Text>& texts, QWidget& widget)
{
    add(texts, widget, widget.windowTitle());
    add(texts, widget, widget.toolTip());
    add(texts, widget, widget.statusTip());
    add(texts, widget, widget.whatsThis());
    add(texts, widget, widget.accessibleName());
    add(texts, widget, widget.accessibleDescription());
    // Null when Qt has no accessible interface for the widget.
    if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&widget)) {
        for (const auto role : {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help})
            add(texts, widget, accessible->text(role));
    }
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) add(texts, widget, label->text());
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) add(texts, widget, button->text());
    if (const auto* line = qobject_cast<const QLineEdit*>(&widget)) {
        add(texts, widget, line->text());
        add(texts, widget, line->placeholderText());
    }
    // Plain text leaves out rich text markup, whereas a label's text above comes with its tags.
    if (const auto* edit = qobject_cast<const QTextEdit*>(&widget)) add(texts, widget, edit->toPlainText());
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(&widget)) add(texts, widget, plain->toPlainText());
    if (const auto* combo = qobject_cast<const QComboBox*>(&widget)) {
        for (int i = 0; i < combo->count(); ++i) add(texts, widget, combo->itemText(i));
    }
    if (const auto* group = qobject_cast<const QGroupBox*>(&widget)) add(texts, widget, group->title());
    if (const auto* box = qobject_cast<const QMessageBox*>(&widget)) {
        add(texts, widget, box->text());
        add(texts, widget, box->informativeText());
        add(texts, widget, box->detailedText());
    }
}

} // namespace

std::vector<Text> of(QWidget& window)
{
    std::vector<Text> texts;
    collect(texts, window);
    // The search is recursive but leaves out the window itself, which is why that is collected
    // separately first.
    for (QWidget* child : window.findChildren<QWidget*>()) collect(texts, *child);
    return texts;
}

} // namespace WindowTexts
