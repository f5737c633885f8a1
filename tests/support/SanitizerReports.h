#pragma once

// A sanitizer writes its report into a file of the run's report folder
// (scripts/lib/trees.sh), where the run's last phase lists every one. A test
// program shows them in its own output too: the report of its own process
// when it dies of one, and those of the processes it started, whose reports
// go to files named after it.

namespace SanitizerReports {

// First in main, before any process starts.
void install();
// After the tests: prints every report of this program and of the processes
// it started, and says whether there was one (a leak check cut short by a
// process's end alone is none).
bool printStartedProcesses();

} // namespace SanitizerReports
