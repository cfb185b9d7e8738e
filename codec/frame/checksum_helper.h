/*
 * checksum_helper.h - a frame's checksums on a second thread, while the
 * calling thread decodes its blocks.
 *
 * Decoding a frame of blocks runs XXH64 twice over: over each block's stored
 * bytes before the block is decoded, and over all the decoded data for the
 * content checksum. On one core that is a fifth to a third of the time of a
 * decode. A second thread takes both: it checks each block's checksum while
 * the block before it is being decoded, and hashes the decoded data in the
 * pieces the decoder tells it of, a piece behind the decoder. The decoder
 * still decodes no block before its checksum has been found to hold, and the
 * verdicts are the ones the calling thread would have reached alone: where
 * the helper has no verdict for a block (it stops at the first header it
 * cannot read, as the caller will), the caller checks that block itself.
 */
#ifndef KESTRUVAN_FRAME_CHECKSUM_HELPER_H
#define KESTRUVAN_FRAME_CHECKSUM_HELPER_H

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "frame/frame.h"

namespace kestruvan {

/* Decoded data from which a frame's checksums are worth a thread of their
 * own: starting and joining one costs tens of microseconds, a decode of this
 * much a few milliseconds. A frame that states a content size this large
 * starts the thread at its first block; one that does not, at the block
 * that brings its data to this size. */
inline constexpr uint64_t kChecksumHelperFrom = uint64_t{4} << 20;

class ChecksumHelper {
public:
    enum class Verdict { kHolds, kFails, kUnknown };

    ChecksumHelper() = default;
    ~ChecksumHelper() { Stop(); }
    ChecksumHelper(const ChecksumHelper&) = delete;
    ChecksumHelper& operator=(const ChecksumHelper&) = delete;

    /* Starts the thread over the blocks from block `index` of the frame on,
     * which begins at src + pos, for a frame whose block size is blockSize;
     * their data is decoded to dst on, and `sofar` holds the content hash
     * of the data before. False when no thread could be started: then
     * nothing runs and the caller does the work. */
    bool Start(const uint8_t* src, uint64_t srcLen, uint64_t pos, uint64_t index, uint64_t blockSize,
               const uint8_t* dst, const ContentHash& sofar);

    /* Whether the checksum of block `index` (from 0, in frame order) holds;
     * waits for the helper to get there. kUnknown: the helper stopped before
     * it, and the caller must check it. The caller asks for every block in
     * order, just before it decodes it. */
    Verdict Block(uint64_t index);

    /* Tells the helper that dst[0..decoded + n) is final: the next n bytes
     * after those told before (data). */
    static void Decoded(void* helper, const uint8_t* data, size_t n);

    /* Waits for the helper to hash all the data told, and stops it; the
     * content checksum of that data. */
    uint64_t Finish();

    /* Stops the helper without waiting for its work (after a fault). */
    void Stop();

private:
    static void* Run(void* helper);
    void Work();

    /* Read only once the thread runs. */
    const uint8_t* src_ = nullptr;
    uint64_t srcLen_ = 0;
    uint64_t firstBlock_ = 0; /* where block firstIndex_ begins */
    uint64_t firstIndex_ = 0;
    uint64_t blockSize_ = 0;
    const uint8_t* dst_ = nullptr;
    ContentHash content_; /* the helper's alone until it is joined */

    pthread_t thread_{};
    bool running_ = false;

    /* Under lock_. */
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t wanted_ = 0;      /* the block the caller decodes or waits for */
    uint64_t checked_ = 0;     /* the checksums of the blocks below this hold */
    bool blocksEnded_ = false; /* no verdicts past checked_ (a fault, the end mark or a header not read) */
    bool failed_ = false;      /* block checked_ does not hold */
    uint64_t told_ = 0;        /* bytes of dst final */
    bool finishing_ = false;   /* nothing more will be told */
    bool stopping_ = false;    /* drop the work */
};

}  // namespace kestruvan

#endif /* KESTRUVAN_FRAME_CHECKSUM_HELPER_H */
