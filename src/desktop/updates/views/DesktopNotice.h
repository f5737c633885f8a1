#pragma once

// A notice of the update road over the app's window (the relaunch after an
// update, a location that cannot be updated): a message box with one button,
// sized to its text, gone when closed.

#include <string_view>

class QMessageBox;
class QWidget;

namespace DesktopNotice {

// Past this a notice folds its detail rather than grow.
inline constexpr int maximumWidth = 480;

// Opens the notice window-modal over `window` and returns it (it deletes itself on close).
QMessageBox* open(QWidget* window, std::string_view title, std::string_view detail, std::string_view button);

} // namespace DesktopNotice
