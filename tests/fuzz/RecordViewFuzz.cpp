// A bundle record as a check reads it (RecordView): any text is read as the
// full reader reads it or refused as it refuses it, and every file it holds is
// found by its path and exact identity, and by nothing else.

#include "FuzzSupport.h"

#include "platform/CodeSignatureRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = Fuzz::text(data, size);
    const auto view = CodeSignature::RecordView::parse(std::string(text));
    const auto record = CodeSignature::parseRecord(text);
    Fuzz::require(view.has_value() == record.has_value(), "the view reads what the full reader reads");
    if (!view) return 0;
    Fuzz::require(view->size() == record->files.size(), "the view holds every file");
    Fuzz::require(view->anchors() == record->anchors && view->manifest() == record->manifest, "the same digests");
    for (std::size_t i = 0; i < record->files.size(); ++i) {
        const auto& file = record->files[i];
        const auto found = view->find(file.path, file.file);
        Fuzz::require(found && found->index == i && found->hash == file.hash, "a file is found by its path and identity");
        Fuzz::require(view->at(i) == file, "a file read back is the one recorded");
        auto other = file.file;
        ++other.changeNanoseconds;
        Fuzz::require(!view->find(file.path, other), "another identity is not found");
        Fuzz::require(!view->find(file.path + "/", file.file), "another path is not found");
    }
    return 0;
}
