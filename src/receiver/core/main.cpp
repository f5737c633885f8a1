#include "receiver/core/ReceiverEntry.h"

#include <cstdlib>

int main(int argc, char** argv) { std::exit(MovraDesktopReceiverApp::main(argc, argv)); }
