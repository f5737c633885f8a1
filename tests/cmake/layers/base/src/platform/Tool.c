/*
 * Exits with 0 when near() is nonzero, and 1 otherwise.
 */
#include "platform/Near.h"
int main(void) { return near() == 0; }
