#include "common/StandardStreams.h"
#include "receiver/core/ReceiverEntry.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    if (!StandardStreams::occupy()) return 2;
    std::exit(MovraDesktopReceiverApp::main(argc, argv));
}
