#pragma once

// Every text a built window can show a person or read out to one: the
// accessible name, description, value and help of each of its widgets, and
// what the common widgets hold besides (labels, buttons, fields, list items,
// message boxes, titles and tips), hidden widgets included, since they show
// their text as soon as they are shown.

#include <QString>

#include <vector>

class QWidget;

namespace WindowTexts {

struct Text {
    QString where; // the widget's object name, else its class
    QString text;
};

std::vector<Text> of(QWidget& window);

} // namespace WindowTexts
