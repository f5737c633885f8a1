#include "UiKitTestSupport.h"

#include "ui-kit/ReceiverDesign.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace UiKitTest {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "movra-ui-kit-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string shippedTokens()
{
    std::ifstream file(std::filesystem::path(MOVRA_SOURCE_DIR) / "resources" / "receiver-design-tokens.json");
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::filesystem::path makeBundle(const std::filesystem::path& root, std::string_view tokens, std::string_view name)
{
    auto bundle = root / std::string(name);
    writeFile(bundle / "Contents" / "Resources" / "receiver-design-tokens.json", tokens);
    return bundle;
}

QApplication& app()
{
    // Kept for the life of the process; widget tests run offscreen whatever the caller's environment.
    static QApplication* instance = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "movra-ui-kit-test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

void useTokens(std::string_view tokens)
{
    static TempDir directory;
    app();
    ReceiverDesign::useBundle(makeBundle(directory.path(), tokens));
}

} // namespace UiKitTest

// fontconfig keeps caches for the life of the process that it never frees;
// the leak checker of the sanitizer build must not count them. Nor the buffers
// libdbus keeps for the connections Qt's X platform opens (the accessibility bus).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
