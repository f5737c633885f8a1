#pragma once

// The kit's standard push button: a title, an optional symbol before it, the
// primary, quiet, full-width and compact variants, and one action.

#include "ui-kit/ReceiverActionStyle.h"

#include <QIcon>
#include <QString>

#include <functional>
#include <optional>

class ReceiverAction final : public ReceiverStyledButton {
    Q_OBJECT
public:
    struct Options {
        // Filled with "light", labelled "onLight"; wins over quiet.
        bool primary = false;
        // No fill, labelled "secondary".
        bool quiet = false;
        // Takes all the width offered.
        bool full = false;
        bool compact = false;
    };

    // `symbol` names an icon of the desktop's icon theme; none draws no image.
    ReceiverAction(const QString& title, const std::optional<QString>& symbol, Options options,
                   std::function<void()> action, QWidget* parent = nullptr);

    Options options() const { return options_; }

protected:
    QSizeF labelSize() const override;
    void paintLabel(QPainter& painter, const QRectF& area, const QColor& color) const override;

private:
    double symbolSide() const;

    Options options_;
    QIcon symbol_;
    std::function<void()> action_;
};
