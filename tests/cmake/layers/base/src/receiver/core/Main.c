/*
 * Exits with 0 unless views() and core() add up to zero.
 */
#include "receiver/core/Core.h"
int views(void);
int main(void) { return views() + core() == 0; }
