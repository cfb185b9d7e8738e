/*
 * progress.cpp - see progress.h.
 */
#include "progress.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "file_io.h"

namespace {

constexpr double kFirstDraw = 0.25; /* seconds of work before the first line */
constexpr double kRedraw = 0.1;     /* seconds between redraws within a stage */

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

Progress::Progress(bool enabled, const char* prefix, const std::string& name, uint64_t bytes)
    : enabled_(enabled), prefix_(prefix), name_(PrintableName(name)), bytes_(bytes), start_(Now())
{
    if (name_.size() > 32)
        name_ = name_.substr(0, 29) + "...";
}

Progress::~Progress()
{
    Erase();
}

void Progress::Report(void* opaque, Kestruvan_Stage stage, uint64_t done, uint64_t total)
{
    static_cast<Progress*>(opaque)->Update(stage, done, total);
}

void Progress::Erase()
{
    if (shown_ == 0)
        return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
    std::fflush(stderr);
    shown_ = 0;
}

void Progress::Update(Kestruvan_Stage stage, uint64_t done, uint64_t total)
{
    if (!enabled_)
        return;
    const double now = Now();
    bool newStage = false;
    if (stage != stage_) {
        stage_ = stage;
        stageStart_ = now;
        newStage = true;
    }
    /* A new stage shows at once, so that a short one is seen too. */
    if (now - start_ < kFirstDraw || (!newStage && now - lastDraw_ < kRedraw) || total == 0)
        return;
    lastDraw_ = now;
    const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    const double elapsed = now - stageStart_;
    const double rate = elapsed > 0 ? fraction * static_cast<double>(bytes_) / elapsed / 1e6 : 0;
    /* Speed and time left once there is something to judge them by. */
    char figures[64] = "";
    if (fraction > 0.01 && elapsed > 0.05) {
        const auto seconds = static_cast<long>(elapsed * (1 - fraction) / fraction + 0.5);
        std::snprintf(figures, sizeof figures, ", %.1f MB/s, %ld:%02ld left", rate, seconds / 60, seconds % 60);
    }
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%s: %s: %s %3d%%%s", prefix_, name_.c_str(),
                                stage == KESTRUVAN_STAGE_INDEX ? "indexing" : "encoding",
                                static_cast<int>(fraction * 100), figures);
    const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
    /* Pad over the rest of a longer previous line. */
    std::fprintf(stderr, "\r%s%*s", line, static_cast<int>(shown_ > length ? shown_ - length : 0), "");
    std::fflush(stderr);
    shown_ = std::max(shown_, length);
}
