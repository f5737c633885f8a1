// The receiver's own notification permission record.

#include "FuzzSupport.h"

#include "receiver/tray/ReceiverNotificationRecord.h"

// Parses the input and requires an accepted record to come through serialize and parse unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto authorization = ReceiverNotificationRecord::parse(Fuzz::text(data, size));
    if (authorization) {
        // Values are compared, not bytes, so accepted input may differ from the text serialize
        // writes.
        Fuzz::require(ReceiverNotificationRecord::parse(ReceiverNotificationRecord::serialize(*authorization))
                          == authorization,
                      "a record read back reads the same");
    }
    return 0;
}
