#include "platform/Odd.inc"
