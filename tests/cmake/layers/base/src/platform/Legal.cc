#include "platform/Near.h"
#include <cstring>
// Text that only looks like a directive is none.
static const char* const text = R"(
#include "receiver/core/Core.h"
)";
// A number with digit separators is no character literal.
static const long million = 1'000'000;
#include "platform/Near.h"
int legalLength();
int legalLength() { return static_cast<int>(std::strlen(text) + million % 7); }
