/*
 * checksum_helper.cpp - a frame's checksums on a second thread.
 *
 * The helper walks the block headers on its own, as the caller does, and
 * keeps one block ahead of the caller: when the caller waits for block k,
 * the helper checks block k + 1 next, and in between hashes the decoded data
 * it has been told of. The data it reads is final (the decoder writes only
 * past what it has told), and is told under the lock, so the two threads
 * never touch the same bytes unordered.
 */
#include "frame/checksum_helper.h"

#include <cassert>

namespace kestruvan {
namespace {

/* The helper is woken each time the data told passes a multiple of 2^kWakeLog bytes. */
constexpr unsigned kWakeLog = 20;

}  // namespace

bool ChecksumHelper::Start(const uint8_t* src, uint64_t srcLen, uint64_t pos, uint64_t index, uint64_t blockSize,
                           const uint8_t* dst, const ContentHash& sofar)
{
    assert(!running_ && pos <= srcLen);
    if (!content_.Ok() || !sofar.Ok())
        return false;
    content_.CopyFrom(sofar);
    src_ = src;
    srcLen_ = srcLen;
    firstBlock_ = pos;
    firstIndex_ = index;
    blockSize_ = blockSize;
    dst_ = dst;
    wanted_ = index;
    checked_ = index;
    running_ = pthread_create(&thread_, nullptr, Run, this) == 0;
    return running_;
}

void* ChecksumHelper::Run(void* helper)
{
    static_cast<ChecksumHelper*>(helper)->Work();
    return nullptr;
}

void ChecksumHelper::Work()
{
    uint64_t pos = firstBlock_;
    uint64_t index = firstIndex_; /* the next block to check */
    uint64_t hashed = 0;          /* bytes of dst taken into content_ */
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (stopping_)
            return;
        if (!blocksEnded_ && index <= wanted_ + 1) {
            guard.unlock();
            BlockHeader b;
            const uint8_t* const header = src_ + pos;
            const bool readable =
                ReadBlockHeader(header, static_cast<size_t>(srcLen_ - pos), blockSize_, &b) == KESTRUVAN_OK &&
                b.type != BLOCK_END && srcLen_ - pos - KESTRUVAN_BLOCK_HEADER_SIZE >= b.storedSize;
            const bool holds = readable && BlockChecksum(header, header + KESTRUVAN_BLOCK_HEADER_SIZE,
                                                         static_cast<size_t>(b.storedSize)) == b.checksum;
            guard.lock();
            if (holds) {
                checked_ = index + 1;
                pos += KESTRUVAN_BLOCK_HEADER_SIZE + b.storedSize;
                index++;
            } else {
                failed_ = readable;
                blocksEnded_ = true;
            }
            changed_.notify_all();
            continue;
        }
        if (told_ > hashed) {
            const uint64_t n = told_ - hashed;
            guard.unlock();
            content_.Update(dst_ + hashed, static_cast<size_t>(n));
            hashed += n;
            guard.lock();
            continue;
        }
        if (finishing_)
            return;
        changed_.wait(guard);
    }
}

ChecksumHelper::Verdict ChecksumHelper::Block(uint64_t index)
{
    std::unique_lock<std::mutex> guard(lock_);
    wanted_ = index;
    changed_.notify_all();
    changed_.wait(guard, [&] { return checked_ > index || blocksEnded_; });
    if (checked_ > index)
        return Verdict::kHolds;
    return failed_ && checked_ == index ? Verdict::kFails : Verdict::kUnknown;
}

void ChecksumHelper::Decoded(void* helper, const uint8_t* data, size_t n)
{
    auto* const h = static_cast<ChecksumHelper*>(helper);
    bool wake;
    {
        std::lock_guard<std::mutex> guard(h->lock_);
        assert(data == h->dst_ + h->told_);
        (void)data;
        /* The helper hashes faster than the decoder decodes, so it is
         * mostly waiting: woken for every MiB, not for every piece, it
         * costs the decoder a tenth of the system calls. */
        wake = (h->told_ + n) >> kWakeLog != h->told_ >> kWakeLog;
        h->told_ += n;
    }
    if (wake)
        h->changed_.notify_all();
}

uint64_t ChecksumHelper::Finish()
{
    assert(running_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        finishing_ = true;
    }
    changed_.notify_all();
    pthread_join(thread_, nullptr);
    running_ = false;
    return content_.Digest();
}

void ChecksumHelper::Stop()
{
    if (!running_)
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    pthread_join(thread_, nullptr);
    running_ = false;
}

}  // namespace kestruvan
