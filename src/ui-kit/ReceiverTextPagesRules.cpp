/*
 * Cuts UTF-8 text into pages at character boundaries and does the index arithmetic for moving
 * between pages. boundaries supplies byte offsets to both characters and split, so neither cuts
 * through a code point. split searches for each page's end with the caller's measuring function,
 * then starts the next page there, so the pages joined together give the text back. The navigation
 * functions keep no state and take zero-based page indexes.
 */
#include "ui-kit/ReceiverTextPagesRules.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace ReceiverTextPages {

namespace {

// Byte offsets of the character boundaries of `text`, both ends included.
std::vector<std::size_t> boundaries(std::string_view text)
{
    // Starting with 0 makes the list one longer than the number of characters: "abc" gives 0, 1,
    // 2, 3.
    std::vector<std::size_t> offsets{0};
    if (text.empty()) return offsets;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && iterator) {
        iterator->setText(utext, status);
        if (U_SUCCESS(status)) {
            // Over a UText opened on UTF-8 the iterator reports byte offsets, so they need no
            // conversion.
            for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next()) {
                offsets.push_back(static_cast<std::size_t>(at));
            }
        }
    }
    utext_close(utext);
    if (offsets.back() != text.size()) {
        // ICU could not segment the text: fall back to one character per code point start.
        offsets.assign(1, 0);
        for (std::size_t i = 1; i < text.size(); ++i) {
            // Bytes of the form 10xxxxxx continue a code point, so no boundary goes before them.
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
        }
        offsets.push_back(text.size());
    }
    return offsets;
}

} // namespace

Box box(double width, double height, double textSize)
{
    return {std::max(width - 8, 80.0), std::max(height - 8, 2 * textSize)};
}

double measuringHeight(double maximumHeight, bool withBack, bool withNavigation)
{
    // With a maximum of 500, both controls leave 372.
    return std::max(maximumHeight - (withBack ? 48 : 0) - (withNavigation ? 80 : 0), 40.0);
}

std::vector<std::string> characters(std::string_view text)
{
    auto offsets = boundaries(text);
    std::vector<std::string> result;
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        result.emplace_back(text.substr(offsets[i - 1], offsets[i] - offsets[i - 1]));
    }
    return result;
}

std::vector<std::string> split(std::string_view text, double boxHeight, const Measure& measure)
{
    if (text.empty()) return {std::string()};
    auto offsets = boundaries(text);
    std::size_t total = offsets.size() - 1;
    std::vector<std::string> pages;
    std::size_t start = 0;
    while (start < total) {
        std::size_t remaining = total - start;
        std::size_t lo = 1;
        std::size_t hi = std::min(remaining, maxRun);
        // Stays 1 when not even one character fits, so each round moves `start` on and the loop
        // ends.
        std::size_t best = 1;
        // Binary search for the longest run that fits, at most 11 measurements for 1800
        // characters. It relies on the height not shrinking as text is added.
        while (lo <= hi) {
            std::size_t mid = (lo + hi) / 2;
            std::string_view candidate = text.substr(offsets[start], offsets[start + mid] - offsets[start]);
            if (std::ceil(measure(candidate)) <= boxHeight) {
                best = mid;
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        pages.emplace_back(text.substr(offsets[start], offsets[start + best] - offsets[start]));
        start += best;
    }
    return pages;
}

} // namespace ReceiverTextPages

namespace ReceiverPageNavigationRules {

int shownPage(int page, int count)
{
    // The lower bound is applied last: with a count of 0 the inner minimum is -1, which becomes 0.
    return std::max(0, std::min(page, count - 1));
}

int previous(int page)
{
    return std::max(page - 1, 0);
}

int next(int page, int count)
{
    return std::max(0, std::min(page + 1, count - 1));
}

bool previousEnabled(int page)
{
    return page > 0;
}

bool nextEnabled(int page, int count)
{
    return page < count - 1;
}

std::string counter(int page, int count)
{
    int pages = std::max(count, 1);
    // Index 1 of 5 reads "2 / 5", and index 7 of 5 is held to "5 / 5".
    return std::to_string(std::min(page + 1, pages)) + " / " + std::to_string(pages);
}

std::string accessibleLabel(int page, int count)
{
    return "전체 " + std::to_string(count) + "페이지 중 " + std::to_string(page + 1) + "페이지";
}

int clamped(int page, int count)
{
    return std::max(0, std::min(page, count - 1));
}

} // namespace ReceiverPageNavigationRules
