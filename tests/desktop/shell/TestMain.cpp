// Web view tests need a QApplication before anything else runs. A
// sanitizer's report of a process the tests started fails the program too.
#include "common/Crypto.h"
#include "support/SanitizerReports.h"
#include "support/SkipStatus.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    SanitizerReports::install();
    Crypto::keepOpenSslUntilExit(); // as the app's own main does
#ifndef MOVRA_TEST_ON_SCREEN
    qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
#ifdef MOVRA_TEST_CHROMIUM_FLAGS
    // Engine switches for this test program only (a fake capture device, say);
    // the engine reads them once, before its first page.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", MOVRA_TEST_CHROMIUM_FLAGS);
#endif
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    return SanitizerReports::printStartedProcesses() ? 1 : TestSupport::exitStatus(result);
}
