// Which leaks the leak check at exit excuses: only those an excused library
// allocated itself, never ours on a path such a library calls.
#include "support/ExitLeakCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The opening of a LeakSanitizer report. Both tests build their input as this header, then one or
// more blocks from leak(), then a SUMMARY line, so the filter is given a whole report and not a
// loose stack.
const std::string header = "\n=================================================================\n"
                           "==MovraDesktopReceiver==123==ERROR: LeakSanitizer: detected memory leaks\n\n";
// Frame #0 is the allocation function, and its module is the program's own binary even when a
// library asked for the memory. It therefore can't tell whose leak this is; the frames from #1 up
// have to.
const std::string allocator = "    #0 0x55d0 in calloc (/build/MovraDesktopReceiver+0xf3acd) (BuildId: bd57)\n";
const std::string newFrame = "    #0 0x55d0 in operator new(unsigned long) (/build/desktop_shell_page_test+0xf3acd) (BuildId: bd57)\n";

// Makes one leak block. The frames must end with their own newline, so that the one added here
// leaves the blank line that closes the block. The object count is fixed at 1, so the number of
// blocks is also the number of allocations a SUMMARY must state.
std::string leak(const std::string& frames, int bytes = 32)
{
    return "Direct leak of " + std::to_string(bytes) + " byte(s) in 1 object(s) allocated from:\n" + frames + "\n";
}

// Each case is a report with a single leak. The expected answer follows the nearest frame above
// the allocator that is not just carrying the request: libstdc++, string templates compiled into
// the program, QtCore's containers and libc are passed over. If an excused library comes first,
// the leak is excused, even with our code further up, as for fontconfig. If our code comes first,
// or no frame is left, as in the libc case, the leak stays.
TEST(ExitLeakCheck, OnlyWhatAnExcusedLibraryAllocatedItselfIsExcused)
{
    struct Case {
        const char* what;
        // The stack from frame #0 on, each frame on a line of its own.
        std::string frames;
        bool excused;
    };
    const Case cases[] = {
        {"the library's own calloc, nothing above it (headless weston)",
         allocator + "    #1 0x7f10 in wl_proxy_create (/lib/x86_64-linux-gnu/libwayland-client.so.0+0x6a3b) (BuildId: 28ee)\n",
         true},
        {"ours, called by the web engine (a navigation decision)",
         newFrame + "    #1 0x55d1 in ShellPage::acceptNavigationRequest(QUrl const&) /src/desktop/shell/ShellPage.cpp:88:20\n"
                    "    #2 0x7f11 in QtWebEngineCore::WebContentsDelegateQt::x (/lib/x86_64-linux-gnu/libQt6WebEngineCore.so.6+0x13f9) (BuildId: 28ee)\n",
         false},
        {"the engine's, through the C++ library's string",
         newFrame + "    #1 0x7f12 in std::__cxx11::basic_string<char>::_M_create(unsigned long&, unsigned long) (/lib/x86_64-linux-gnu/libstdc++.so.6+0x13f9) (BuildId: 28ee)\n"
                    "    #2 0x7f11 in QtWebEngineCore::ProfileAdapter::x (/lib/x86_64-linux-gnu/libQt6WebEngineCore.so.6+0x13f9) (BuildId: 28ee)\n",
         true},
        {"the engine's, through the string template made in the program",
         newFrame + "    #1 0x55d2 in std::__new_allocator<char>::allocate(unsigned long, void const*) /usr/bin/../lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12/bits/new_allocator.h:137:27\n"
                    "    #2 0x55d3 in std::__cxx11::basic_string<char>::_M_assign(std::__cxx11::basic_string<char> const&) /usr/bin/../lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12/bits/basic_string.tcc:290:21\n"
                    "    #3 0x7f11 (/lib/x86_64-linux-gnu/libQt6WebEngineCore.so.6+0x48c72a7) (BuildId: 28ee)\n",
         true},
        {"ours, through the same template",
         newFrame + "    #1 0x55d2 in std::__cxx11::basic_string<char>::_M_create(unsigned long&, unsigned long) /usr/bin/../lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12/bits/basic_string.tcc:141:14\n"
                    "    #2 0x55d1 in ShellPage::javaScriptConsoleMessage(QString const&) /src/desktop/shell/ShellPage.cpp:120:9\n"
                    "    #3 0x7f11 in QtWebEngineCore::WebContentsAdapter::x (/lib/x86_64-linux-gnu/libQt6WebEngineCore.so.6+0x13f9) (BuildId: 28ee)\n",
         false},
        {"ours, through Qt's containers",
         allocator + "    #1 0x7f13 in QArrayData::allocate(QArrayData**, long long, long long, long long, QArrayData::AllocationOption) (/lib/x86_64-linux-gnu/libQt6Core.so.6+0x13f9) (BuildId: 28ee)\n"
                     "    #2 0x55d1 in ShellPage::javaScriptConsoleMessage(QString const&) /src/desktop/shell/ShellPage.cpp:120:9\n"
                     "    #3 0x7f11 in QtWebEngineCore::WebContentsAdapter::x (/lib/x86_64-linux-gnu/libQt6WebEngineCore.so.6+0x13f9) (BuildId: 28ee)\n",
         false},
        {"a library that only carries requests, with no caller above it",
         allocator + "    #1 0x7f14 in _IO_file_doallocate (/lib/x86_64-linux-gnu/libc.so.6+0x13f9) (BuildId: 28ee)\n", false},
        {"fontconfig's cache, filled for whoever asked",
         allocator + "    #1 0x7f15 in FcPatternCreate (/lib/x86_64-linux-gnu/libfontconfig.so.1+0x13f9) (BuildId: 28ee)\n"
                     "    #2 0x55d1 in Kit::fontFor(QString const&) /src/ui-kit/KitFonts.cpp:40:9\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at a value no count can have, so a call that leaves it unset fails in both kinds
        // of case.
        int excused = -1;
        const std::string left = ExitLeakCheck::withoutExcusedLeaks(
            header + leak(c.frames) + "SUMMARY: AddressSanitizer: 32 byte(s) leaked in 1 allocation(s).\n", &excused);
        EXPECT_EQ(excused, c.excused ? 1 : 0);
        // Once the only leak is excused, the header and SUMMARY must go too: an empty text is how
        // a report with nothing left is told.
        EXPECT_EQ(left.empty(), c.excused) << left;
    }
}

// Our leak stands between two of the engine's, so blocks must be cut both before and after one
// that is kept. The totals must be counted anew: 100 + 32 + 7 = 139 bytes in 3 allocations go in,
// and 32 bytes in 1 remain.
TEST(ExitLeakCheck, WhatIsLeftKeepsItsStackAndASummaryOfItsOwn)
{
    const std::string ours =
        newFrame + "    #1 0x55d1 in ShellPage::acceptNavigationRequest(QUrl const&) /src/desktop/shell/ShellPage.cpp:88:20\n";
    const std::string engine =
        newFrame + "    #1 0x7f11 in QtWebEngineCore::x (/lib/x86_64-linux-gnu/libQt6WebEngineCore.so.6+0x13f9) (BuildId: 28ee)\n";
    int excused = 0;
    const std::string left = ExitLeakCheck::withoutExcusedLeaks(
        header + leak(engine, 100) + leak(ours, 32) + leak(engine, 7) +
            "SUMMARY: AddressSanitizer: 139 byte(s) leaked in 3 allocation(s).\n",
        &excused);
    EXPECT_EQ(excused, 2);
    EXPECT_NE(left.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << left;
    EXPECT_NE(left.find("ShellPage.cpp:88:20"), std::string::npos) << left;
    // The engine's library is named only in the two excused blocks, so any trace of it means that
    // one was not fully removed.
    EXPECT_EQ(left.find("libQt6WebEngineCore"), std::string::npos) << left;
    EXPECT_NE(left.find("SUMMARY: AddressSanitizer: 32 byte(s) leaked in 1 allocation(s)."), std::string::npos) << left;
}

} // namespace
