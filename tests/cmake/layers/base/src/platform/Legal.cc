#include "platform/Near.h"
#include <cstring>
// Text that only looks like a directive is none.
static const char* const text = R"(
#include "receiver/core/Core.h"
)";
int legalLength();
int legalLength() { return static_cast<int>(std::strlen(text)); }
