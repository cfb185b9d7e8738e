// The encoder's report, byte for byte: when progress lines appear and what
// they show (spinner, single-precision percentage and ratio), the final line,
// the counters and the fifteen match lines, and where the text goes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internals.h"
#include "generators.h"
#include "report_capture.h"
#include "scripted_finder.h"
#include "encode/report.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

using testkit::CaptureReport;
using testkit::CaptureStdout;
using testkit::Found;
using testkit::Script;
using testkit::ScriptedFinder;
using testkit::StatisticsText;

// Match kinds by their nibble: token size and match length come from the
// nibble table, the distance is irrelevant to the report.
Found Kind(uint32_t nibble)
{
    return {testkit::kNibbleTokenSize[nibble], 16 * 16 + nibble, testkit::kNibbleMatchLength[nibble]};
}

constexpr uint32_t kLongTiny = 3, kShortMaxLong = 4;

// The report of compressing n bytes with the scripted finder.
std::string ReportOf(size_t n, Script script)
{
    const Bytes input = testgen::RandomBytes(n, 256, n);
    Bytes dst(n + n / 15 + 1);
    return CaptureReport([&](FILE* f) {
        CompressWithFinder(dst.data(), input.data(), static_cast<uint32_t>(n), ScriptedFinder, &script, f);
    });
}

std::string Line(const char* spinner, int percent, const char* ratio, char end)
{
    return std::string(spinner) + "; Each rotation means 64KB are encoded; Done " +
           std::to_string(percent) + "%; Compression Ratio: " + ratio + ":1  " + end;
}

// The progress lines (each ending in "\r") and the final line of a report.
std::vector<std::string> ProgressLines(const std::string& report)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t r; (r = report.find('\r', at)) != std::string::npos; at = r + 1)
        lines.push_back(report.substr(at, r + 1 - at));
    const size_t nl = report.find('\n', at);
    lines.push_back(report.substr(at, nl == std::string::npos ? nl : nl + 1 - at));
    return lines;
}

TEST(Report, EmptyInputPrintsTheFinalReportWithANotANumberRatio)
{
    EXPECT_EQ(ReportOf(0, {}),
              "|; Each rotation means 64KB are encoded; Done 100%; Compression Ratio: nan:1  \n" +
                  StatisticsText(0, 0, {}));
}

TEST(Report, EveryMatchKindIsCountedOnItsOwnLine)
{
    // Kind k of the report's order is emitted k + 1 times, each match after
    // one literal; then three lazy steps (two literals, a Short-window MaxLong
    // match) and 65 literals. n = 2073 input bytes become 735 bytes.
    Script script;
    uint32_t p = 0;
    for (uint32_t line = 0; line < 15; line++)
        for (uint32_t k = 0; k <= line; k++) {
            script.answers[p + 1] = Kind(testkit::kReportLineNibble[line]);
            p += 1 + script.answers[p + 1].matchLength;
        }
    for (int k = 0; k < 3; k++) {
        script.answers[p + 1] = Kind(kLongTiny);
        script.answers[p + 2] = Kind(kShortMaxLong);
        p += 2 + 24;
    }
    ASSERT_EQ(p + 65, 2073u);
    EXPECT_EQ(ReportOf(2073, script),
              "|; Each rotation means 64KB are encoded; Done 100%; Compression Ratio: 2.82:1  \n" +
                  StatisticsText(4, 3, {1, 2, 3, 4, 8, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

struct ProgressCase {
    const char* name;
    size_t n;
    Script script;
    std::vector<std::string> lines;  // progress lines, then the final line
};

// Script of the crossing test: one literal, then 24-byte matches in 2-byte
// tokens at 1, 25, ..., 99961, then 15 literals. The match at 65521 carries
// the position to 65545.
Script MatchesEvery24()
{
    Script s;
    for (uint32_t p = 1; p + 33 < 100000; p += 24)
        s.answers[p] = Kind(kShortMaxLong);
    return s;
}

// Script of the lazy-step test: one literal, 24-byte matches at 1 .. 65497
// (position 65521), 14 literals, then at 65535 a 6-byte Long-window match
// that loses to a 24-byte match at 65536: the lazy step's literal reaches
// 65536 and prints the line, its match moves on to 65560 and does not.
Script LazyStepAcross65536()
{
    Script s;
    for (uint32_t p = 1; p < 65521; p += 24)
        s.answers[p] = Kind(kShortMaxLong);
    s.answers[65535] = Kind(kLongTiny);
    s.answers[65536] = Kind(kShortMaxLong);
    return s;
}

TEST(Report, ProgressLinesAppearWhenThePositionPassesAMultipleOf65536)
{
    const ProgressCase cases[] = {
        {"65535 literals: no progress line", 65535, {}, {Line("|", 100, "0.94", '\n')}},
        {"65536 literals: one line at the end",
         65536,
         {},
         {Line("|", 100, "0.94", '\r'), Line("/", 100, "0.94", '\n')}},
        {"131072 literals: two lines",
         131072,
         {},
         {Line("|", 50, "0.94", '\r'), Line("/", 100, "0.94", '\r'), Line("-", 100, "0.94", '\n')}},
        {"100000 literals",
         100000,
         {},
         {Line("|", 65, "0.94", '\r'), Line("/", 100, "0.94", '\n')}},
        // 65545 / 5464 = 11.9958; 65536 in its place would print 11.99.
        {"a match carries the position across 65536",
         100000,
         MatchesEvery24(),
         {Line("|", 65, "12.00", '\r'), Line("/", 100, "11.98", '\n')}},
        // At the literal: 65537 * 100 / 66200 = 98.99; at the match it would be 99.03.
        {"a lazy step is two steps",
         66199,
         LazyStepAcross65536(),
         {Line("|", 98, "11.96", '\r'), Line("/", 100, "10.74", '\n')}},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProgressLines(ReportOf(c.n, c.script)), c.lines);
    }
}

TEST(Report, SpinnerTurnsThroughItsFourStrings)
{
    // 327680 literals: five lines "|", "/", "-", "\\", "|", final "/".
    const std::vector<std::string> lines = ProgressLines(ReportOf(5 * 65536, {}));
    ASSERT_EQ(lines.size(), 6u);
    const char* const spinner[6] = {"|", "/", "-", "\\", "|", "/"};
    for (size_t k = 0; k < 6; k++)
        EXPECT_EQ(lines[k].substr(0, lines[k].find(';')), spinner[k]) << "line " << k;
}

// The percentage is (float)(p + 1) * 100 / (float)(n + 1) truncated; double
// arithmetic, or dividing before multiplying, prints another number here.
TEST(Report, PercentageIsComputedInSinglePrecisionMultiplyingFirst)
{
    struct Case {
        size_t n;
        size_t line;  // index of the progress line, at position 65536 * (line + 1)
        int percent;
    };
    const Case cases[] = {
        {720896, 10, 99},  // p = n = 720896: single precision gives 99.99999
        {646130, 6, 71},   // in double: 70
        {624153, 5, 62},   // dividing first: 63
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        const std::vector<std::string> lines = ProgressLines(ReportOf(c.n, {}));
        ASSERT_GT(lines.size(), c.line);
        const std::string& l = lines[c.line];
        EXPECT_EQ(l.substr(l.find("Done ")), "Done " + std::to_string(c.percent) +
                                                 "%; Compression Ratio: 0.94:1  \r");
    }
}

TEST(Report, ProgressLineShowsPercentageAndRatioOfThePositionReached)
{
    // Compressing 100000 bytes, the step that reaches 65536 with 32768 bytes
    // written; the next line turns the spinner.
    const std::string printed = CaptureReport([](FILE* f) {
        Report report;
        ReportStart(&report, f, 100000);
        ReportStep(&report, 65530, 32760);
        ReportStep(&report, 65536, 32768);
        ReportStep(&report, 65540, 32770);
        ReportFinal(&report, 100000, 40000);
    });
    EXPECT_EQ(printed.substr(0, printed.find('\n') + 1),
              Line("|", 65, "2.00", '\r') + Line("/", 100, "2.50", '\n'));
}

// The ratio is (float)p / (float)out widened to double; these quotients lie
// so near the rounding point of "%.2f" that the double quotient prints the
// other neighbour.
TEST(Report, RatioIsComputedInSinglePrecision)
{
    struct Case {
        uint32_t p, out;
        const char* ratio;
    };
    const Case cases[] = {
        {65538, 39600, "1.65"},   // in double: 1.66
        {65538, 13200, "4.97"},   // in double: 4.96
        {65548, 5600, "11.70"},   // in double: 11.71
    };
    for (const Case& c : cases) {
        const std::string printed = CaptureReport([&](FILE* f) {
            Report report;
            ReportStart(&report, f, 100000);
            ReportStep(&report, 65530, c.out - 10);
            ReportStep(&report, c.p, c.out);
            ReportFinal(&report, c.p, c.out);
        });
        EXPECT_EQ(printed.substr(0, printed.find('\n') + 1),
                  Line("|", 65, c.ratio, '\r') + Line("/", 100, c.ratio, '\n'));
    }
}

TEST(Report, CompressPrintsOnStandardOutputAndANullReportPrintsNothing)
{
    const Bytes input = testgen::TextLike(3000, 5);
    const uint32_t n = static_cast<uint32_t>(input.size());
    Bytes a(n + n / 15 + 1), b(a.size());

    uint32_t sizeA = 0;
    const std::string printed = CaptureStdout([&] { sizeA = Compress(a.data(), input.data(), n); });

    uint32_t sizeB = 0;
    EXPECT_EQ(printed, CaptureReport([&](FILE* f) {
                  sizeB = CompressWithFinder(b.data(), input.data(), n, SlidingWindowMatchFinder, nullptr, f);
              }));
    EXPECT_EQ(sizeA, sizeB);
    EXPECT_EQ(a, b);

    // 131072 bytes, two progress lines' worth, with no report file.
    const Bytes big = testgen::RandomBytes(131072, 256, 6);
    Bytes c(big.size() + big.size() / 15 + 1);
    Script none;
    const std::string silent = CaptureStdout([&] {
        CompressWithFinder(c.data(), big.data(), 131072, ScriptedFinder, &none, nullptr);
    });
    EXPECT_EQ(silent, "");
}

}  // namespace
