#pragma once

// The "--render-status-symbols" check: the status symbol at 16 and 18 points,
// scales 1 and 2, light and dark, as eight PNG files in a folder, then one JSON
// line on standard output describing the symbol.

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

namespace ReceiverStatusSymbolCheck {

enum class Error {
    symbol,  // no symbol, not a mask, or no shape to draw (code 2)
    bitmap,  // a bitmap or its painter could not be made (code 3)
    encode,  // the PNG encoding gave nothing
    write,   // a file could not be written
    output,  // the JSON line could not be written
};

// The file names in the order they are written.
std::vector<std::string> fileNames();
// The JSON line (with its line feed) for the symbol the check draws.
std::string summaryLine();

// renderStatusSymbolChecks: writes the eight files into `directory` (which it
// does not create) and the summary line to `out`. Files already written stay
// after a later failure.
std::expected<void, Error> render(const std::string& directory, std::FILE* out);

} // namespace ReceiverStatusSymbolCheck
