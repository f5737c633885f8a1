#include "common/StandardStreams.h"
#include "receiver/core/ReceiverEntry.h"
#include "receiver/core/ReceiverHandOver.h"

#include <csignal>
#include <cstdlib>
#include <variant>

int main(int argc, char** argv)
{
    if (!StandardStreams::occupy()) return 2;
    const ReceiverPersonality::Arguments arguments(argv, argv + argc);
    // A second launch of the app ends here when the running one took its request.
    if (std::holds_alternative<ReceiverPersonality::MenuBar>(ReceiverPersonality::choose(arguments))) {
        std::signal(SIGPIPE, SIG_IGN);
        if (ReceiverHandOver::handedOver(arguments)) return 0;
    }
    std::exit(MovraDesktopReceiverApp::main(argc, argv));
}
