// The manifest of a signed bundle, checked against a small bundle on disk
// whose files the seed manifests list.

#include "FuzzSupport.h"

#include "platform/CodeSignature.h"
#include "platform/CodeSignatureManifest.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The bundle every input is checked against; the seeds were signed from the
// same files.
const char* const infoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.movra.fuzz</string>
	<key>CFBundleVersion</key>
	<string>1</string>
</dict>
</plist>
)";

void write(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    Fuzz::require(static_cast<bool>(out), "the bundle can be written");
}

std::string& folder()
{
    static std::string path;
    return path;
}

void removeFolder()
{
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
}

fs::path makeBundle()
{
    folder() = (fs::temp_directory_path() / "movra-fuzz-XXXXXX").string();
    Fuzz::require(::mkdtemp(folder().data()) != nullptr, "a temporary folder can be made");
    std::atexit(removeFolder);
    const fs::path bundle = fs::path(folder()) / "Fuzz.app";
    fs::create_directories(bundle / "Contents" / "Resources");
    fs::create_directories(bundle / "Contents" / "_MovraSignature");
    write(bundle / "Contents" / "Info.plist", infoPlist);
    write(bundle / "Contents" / "Resources" / "notes.txt", "notes\n");
    return bundle;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fs::path bundle = makeBundle();
    const auto text = Fuzz::text(data, size);
    const auto head = CodeSignature::parseManifestHead(text);
    if (const auto manifest = CodeSignature::parseManifest(text)) {
        // The parser admits only the one spelling a signer writes.
        Fuzz::require(CodeSignature::manifestBody(manifest->identifier, manifest->team, manifest->key, manifest->entries)
                          == manifest->body,
                      "a manifest is read only in its one spelling");
        // Its head alone, as a sealed check reads it, says the same.
        Fuzz::require(head && head->identifier == manifest->identifier && head->team == manifest->team
                          && head->key == manifest->key,
                      "the head of a manifest reads as the whole does");
    }
    write(bundle / "Contents" / "_MovraSignature" / "Manifest", text);
    const auto code = CodeSignature::verify(bundle.string());
    if (code) {
        Fuzz::require(code->bundle && code->signing.identifier == "com.movra.fuzz",
                      "a valid bundle is the one on disk");
    }
    return 0;
}
