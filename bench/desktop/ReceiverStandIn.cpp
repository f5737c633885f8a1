// A receiver app that only waits to be ended: the supervision timing needs a
// process that runs from the bundle's own executable.
#include <unistd.h>

int main()
{
    for (;;) ::pause();
}
