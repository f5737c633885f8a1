#pragma once

// Which border of the frameless root window a pointer is on, so that the
// window can be resized with the mouse there. Coordinates are the window's,
// y growing downward from its top edge.

#include <cstdint>

namespace WindowEdges {

enum class Edge : std::uint8_t { none, left, right, top, bottom, topLeft, topRight, bottomLeft, bottomRight };

// The band along each border that resizes, and how far a corner reaches
// along its two borders.
inline constexpr double band = 5;
inline constexpr double corner = 16;

struct Input {
    double x = 0, y = 0;
    double width = 0, height = 0;
    bool resizable = false; // false while maximized, full screen or of fixed size
};

Edge at(const Input& input);

} // namespace WindowEdges
