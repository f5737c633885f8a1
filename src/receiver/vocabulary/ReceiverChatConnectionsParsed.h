#pragma once

// The "chatConnections" record read where it lies in a text FastJsonReader
// parsed, for the status lines whose megabyte of chats would cost more to
// build as a tree than to read. Apart from the record's reader so that only
// the programs that read such lines load the quick parser.

#include "receiver/vocabulary/ReceiverChatConnections.h"

class FastJsonView;

namespace ReceiverConnectionWizard {

// ChatConnections::read of the same value, as the strict reader's tree would
// hold it; none reads as absent.
ChatConnections readParsedChatConnections(const FastJsonView* value);

} // namespace ReceiverConnectionWizard
