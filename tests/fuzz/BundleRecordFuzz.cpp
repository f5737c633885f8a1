// The record of an earlier bundle check and its seal, read from the user's
// cache folder.

#include "FuzzSupport.h"

#include "platform/CodeSignatureRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = Fuzz::text(data, size);
    const auto record = CodeSignature::parseRecord(text);
    if (record) {
        // One spelling: what is read writes back byte for byte.
        Fuzz::require(CodeSignature::writeRecord(*record) == text, "a record is read only in its one spelling");
        for (std::size_t i = 1; i < record->files.size(); ++i) {
            Fuzz::require(record->files[i - 1].path < record->files[i].path, "files are sorted and unique");
        }
        for (const auto& file : record->files) Fuzz::require(file.file.isRegular(), "only regular files are recorded");
    }
    if (const auto seal = CodeSignature::parseSeal(text)) {
        Fuzz::require(CodeSignature::writeSeal(*seal) == text, "a seal is read only in its one spelling");
    }
    return 0;
}
