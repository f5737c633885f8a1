#pragma once

// Cutting a long text into pages that each fit a box, and the rules of the
// page navigation under them. The measuring is passed in, so the cutting is
// the same for the kit's real text layout and for a test's stand-in.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverTextPages {

// A page never holds more user-perceived characters than this, which bounds
// the cost of each measurement.
inline constexpr std::size_t maxRun = 1800;
// The paged view always measures at this width, whatever width it gets.
inline constexpr double measuringWidth = 500;
inline constexpr double defaultMaximumHeight = 500;

struct Box {
    double width = 0;
    double height = 0;
};

// The box a page must fit when `width` × `height` is offered, for text of `textSize` points.
Box box(double width, double height, double textSize);

// The height the paged view measures with: its maximum height less the room of
// the back button (when shown) and of the navigation (unless the view's owner
// turns the pages elsewhere), never below 40.
double measuringHeight(double maximumHeight, bool withBack, bool withNavigation = true);

// The text's user-perceived characters, in order.
std::vector<std::string> characters(std::string_view text);

// Height of a text laid out at the box's width, unrounded.
using Measure = std::function<double(std::string_view text)>;

// The pages of `text`, at least one: each the longest run of characters (at most
// maxRun, at least one) whose measured height, rounded up to a whole point, is at
// most `boxHeight`. Pages may end inside a word.
std::vector<std::string> split(std::string_view text, double boxHeight, const Measure& measure);

} // namespace ReceiverTextPages

namespace ReceiverPageNavigationRules {

// The page shown for an index that may lie beyond the last page.
int shownPage(int page, int count);
int previous(int page);
int next(int page, int count);
bool previousEnabled(int page);
bool nextEnabled(int page, int count);
// "2 / 5"; a count of 0 reads as one page.
std::string counter(int page, int count);
// "전체 5페이지 중 2페이지"; speaks of the count as given.
std::string accessibleLabel(int page, int count);
// The index kept when the number of pages changes: never beyond the last page, 0 when there are none.
int clamped(int page, int count);

} // namespace ReceiverPageNavigationRules
