#pragma once

#include <string>

class Human;
class MainWindow;
struct Options;

// Runs the console job that the options ask for (PROF and DN processing, the
// full K-file export or the identification of one person) on a window that is
// never shown, and ends the process with the job's exit code.
void runConsoleJobs(MainWindow& window, const Options& options);

// The job itself: what runConsoleJobs runs, returning the exit code instead
// of ending the process (1 after every job, 3 for "-K" "full" without a date).
int runConsoleJob(MainWindow& window, const Options& options);

// The identification of one person ("-identy"): looks the person up in the
// register that "-s" names, logs the request, and writes the person into the
// result file ("-f", else "con"). Returns the exit code, 1.
int identify(MainWindow& window, const Options& options);

// The lines of the identification result file, each ended by a line feed.
std::string identificationResult(const Human& person);
