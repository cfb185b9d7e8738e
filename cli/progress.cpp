/*
 * progress.cpp - see progress.h.
 */
#include "progress.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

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

/* Held by every Progress call, which the work may make from a thread of its
 * own, and so by a message erasing the line: it guards gActive and each
 * Progress. */
std::mutex gMutex;
Progress* gActive = nullptr; /* the enabled Progress of the work under way, if any */

} // namespace

Progress::Progress(bool enabled, const char* prefix, const std::string& name, uint64_t bytes)
    : enabled_(enabled), prefix_(prefix), name_(PrintableName(name)), bytes_(bytes), start_(Now())
{
    if (name_.size() > 32) {
        /* Cut between characters: not inside a UTF-8 sequence nor a \xHH. */
        size_t cut = 29;
        while (cut > 0 && (static_cast<unsigned char>(name_[cut]) & 0xC0) == 0x80)
            cut--;
        if (cut == 0)
            cut = 29; /* no characters to keep whole */
        const size_t escape = name_.rfind('\\', cut - 1);
        if (escape != std::string::npos && cut - escape < (name_[escape + 1] == 'x' ? 4u : 2u))
            cut = escape;
        name_ = name_.substr(0, cut) + "...";
    }
    if (enabled_) {
        std::lock_guard<std::mutex> lock(gMutex);
        gActive = this;
    }
}

Progress::~Progress()
{
    std::lock_guard<std::mutex> lock(gMutex);
    EraseLocked();
    if (gActive == this)
        gActive = nullptr;
}

void Progress::Report(void* opaque, Kestruvan_Stage stage, uint64_t done, uint64_t total)
{
    static_cast<Progress*>(opaque)->Update(stage, done, total);
}

void Progress::Erase()
{
    std::lock_guard<std::mutex> lock(gMutex);
    EraseLocked();
}

void Progress::EraseLocked()
{
    if (shown_ == 0)
        return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
    std::fflush(stderr);
    shown_ = 0;
}

void EraseProgressLine()
{
    std::lock_guard<std::mutex> lock(gMutex);
    Progress* const p = gActive;
    if (p == nullptr)
        return;
    p->EraseLocked();
    p->enabled_ = false;
}

void Progress::Update(Kestruvan_Stage stage, uint64_t done, uint64_t total)
{
    if (stage != KESTRUVAN_STAGE_INDEX && stage != KESTRUVAN_STAGE_ENCODE)
        return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!enabled_)
        return;
    done_[stage] = done;
    fraction_[stage] = total == 0 ? 0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    indexed_ = indexed_ || stage == KESTRUVAN_STAGE_INDEX;
    const double now = Now();
    const bool newStage = stage != stage_;
    if (newStage) {
        if (stage_ >= 0)
            stageTime_[stage_] += now - stageStart_;
        /* Encoding, then indexing: a block is done, and the time each
         * stage took tells what each is worth. */
        weighed_ = weighed_ || stage_ == KESTRUVAN_STAGE_ENCODE;
        stage_ = stage;
        stageStart_ = now;
    }
    /* A new stage shows at once, so that a short one is seen too. */
    if (now - start_ < kFirstDraw || (!newStage && now - lastDraw_ < kRedraw))
        return;
    lastDraw_ = now;
    /* Where there is an indexing stage, the two stages share the work: by
     * the time each has taken once a block is done, else half each. */
    double indexShare = 0.5;
    if (weighed_ && stageTime_[KESTRUVAN_STAGE_INDEX] + stageTime_[KESTRUVAN_STAGE_ENCODE] > 0)
        indexShare = stageTime_[KESTRUVAN_STAGE_INDEX] /
                     (stageTime_[KESTRUVAN_STAGE_INDEX] + stageTime_[KESTRUVAN_STAGE_ENCODE]);
    const double fraction = indexed_ ? indexShare * fraction_[KESTRUVAN_STAGE_INDEX] +
                                           (1 - indexShare) * fraction_[KESTRUVAN_STAGE_ENCODE]
                                     : fraction_[stage];
    const double elapsed = now - start_;
    const char* const stageName = stage == KESTRUVAN_STAGE_INDEX ? "indexing" : "encoding";
    char line[160];
    int n;
    if (bytes_ == 0) {
        /* No size known, so no percent: the position in the input. */
        const double position = indexed_ ? indexShare * static_cast<double>(done_[KESTRUVAN_STAGE_INDEX]) +
                                               (1 - indexShare) * static_cast<double>(done_[KESTRUVAN_STAGE_ENCODE])
                                         : static_cast<double>(done_[stage]);
        char figures[64] = "";
        if (elapsed > 0.05)
            std::snprintf(figures, sizeof figures, ", %.1f MB/s", position / elapsed / 1e6);
        n = std::snprintf(line, sizeof line, "%s: %s: %s, %.1f MB%s", prefix_, name_.c_str(), stageName,
                          position / 1e6, figures);
    } else {
        /* Speed and time left once there is something to judge them by. */
        char figures[64] = "";
        if (fraction > 0.01 && elapsed > 0.05) {
            const double rate = fraction * static_cast<double>(bytes_) / elapsed / 1e6;
            const auto seconds = static_cast<long>(elapsed * (1 - fraction) / fraction + 0.5);
            std::snprintf(figures, sizeof figures, ", %.1f MB/s, %ld:%02ld left", rate, seconds / 60, seconds % 60);
        }
        n = std::snprintf(line, sizeof line, "%s: %s: %s %3d%%%s", prefix_, name_.c_str(), stageName,
                          static_cast<int>(fraction * 100), figures);
    }
    const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
    /* Pad over the rest of a longer previous line. */
    std::fprintf(stderr, "\r%s%*s", line, static_cast<int>(shown_ > length ? shown_ - length : 0), "");
    std::fflush(stderr);
    shown_ = std::max(shown_, length);
}
