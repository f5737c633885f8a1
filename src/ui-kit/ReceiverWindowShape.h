#pragma once

// The kit's windows are rounded cards drawn on translucent windows. Without a
// compositing manager (an X desktop with compositing off, as many light window
// managers run) the X server shows a translucent window's clear pixels black:
// there such a window takes the shape of what it draws instead, so its corners
// show the desktop behind.

#include <QRegion>
#include <QSize>

class QImage;

namespace ReceiverWindowShape {

// From this call on, every translucent top-level window of the application
// takes the shape of its drawn pixels each time it is shown or resized while
// no compositing manager runs, and drops the shape while one does. Call once,
// after the application object exists. Elsewhere than on X11 nothing changes.
void followCompositing();

// The part of a window of `size` (logical pixels) that its picture `image`
// draws: the pixels at least half opaque.
QRegion drawnPart(const QImage& image, QSize size);

} // namespace ReceiverWindowShape
