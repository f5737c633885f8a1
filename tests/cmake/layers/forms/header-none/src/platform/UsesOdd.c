#include "platform/Odd"
