// The encoder's report as text: captured from the FILE* it is written to, or
// from standard output, and the statistics lines a report ends with, built
// from the counts they show.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace testkit {

// Calls `write` with a FILE* held in memory and returns what it wrote.
std::string CaptureReport(const std::function<void(FILE*)>& write);

// Calls `fn` with standard output sent to a file and returns what it printed.
std::string CaptureStdout(const std::function<void()>& fn);

// Nibbles of the report's fifteen match lines, in the order printed.
inline constexpr uint32_t kReportLineNibble[15] = {1, 5, 9, 13, 4, 2, 6, 10, 14, 8, 3, 7, 11, 15, 12};

// The lines from "NumberOfFullLiterals" to the last match line, with the
// given counts; `matches` in the order of the lines.
std::string StatisticsText(int fullLiterals, int flushHeuristic, const std::array<int, 15>& matches);

}  // namespace testkit
