#pragma once

#include <QApplication>

#include <filesystem>
#include <string>
#include <string_view>

namespace UiKitTest {

// A directory removed with its contents when the object goes.
class TempDir final {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, std::string_view bytes);
// The token file shipped in resources/.
std::string shippedTokens();
// Writes `tokens` as the own resource of a bundle "<root>/<name>" and returns the bundle.
std::filesystem::path makeBundle(const std::filesystem::path& root, std::string_view tokens,
                                 std::string_view name = "Movra Desktop Receiver.app");

// The offscreen application shared by a test program; created at the first call.
QApplication& app();
// Names a bundle holding `tokens` as the process's token source (before any lookup).
void useTokens(std::string_view tokens);

} // namespace UiKitTest
