/*
 * kst_stream.cpp - see kst_stream.h.
 *
 * Both directions run the same three-stage pipeline: the calling thread reads
 * the input a block at a time, workers run the codec on blocks, and one
 * writer hands the results to the sink in the order of the input. A fixed
 * number of slots, each holding one block's input and output, circulates
 * between them, so memory stays within the slots whatever the input's length,
 * and reading, the codec and writing overlap. The output is the same whatever
 * the number of workers: each block is encoded or decoded on its own.
 *
 * Compressing, the exact encoder and the parses run each block on every core
 * already, so one worker takes the blocks in turn. Decoding, a block is one
 * worker's: as many workers as cores run blocks side by side. A block's data
 * reaches the sink only once its own checksum has held.
 *
 * Decoding, the content checksum (XXH64 of all the data, in order) is taken
 * by the workers, not the writer: one thread taking every byte from memory
 * would bound the whole at its speed. The pool keeps the hash's place, the
 * block it has reached. The worker of that block hashes its data piece by
 * piece as it reads or decodes it, while the piece is still in its cache;
 * the others leave theirs, and whoever finishes the block at the hash's
 * place takes the blocks after it that are finished, until one still in the
 * work, whose worker goes on from there. Frame ends are met in the same
 * order and given the digest, which the writer checks.
 */
#include "kst_stream.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "file_io.h"
#include "common/bytes.h"
#include "fast/fast.h"
#include "internals.h"
#include "kst_options.h"
#include "progress.h"

namespace {

using kestruvan::BlockHeader;
using kestruvan::ContentHash;

class Reader;

/* One block in flight. */
struct Slot {
    kestruvan::Buffer<uint8_t> in;
    size_t inSize = 0;
    kestruvan::Buffer<uint8_t> out;
    size_t outSize = 0;
    const uint8_t* data = nullptr; /* decoding: the block's data, in out or (stored) in in */
    /* Decoding: the block's header, its number in its frame and the offset
     * of its header in the input; or the end of a frame. */
    uint8_t header[KESTRUVAN_BLOCK_HEADER_SIZE] = {};
    BlockHeader block{};
    size_t room = 0; /* decoding: the frame's block size */
    const Reader* source = nullptr; /* decoding: read the stored bytes at offset + header first */
    uint64_t frame = 0;
    uint64_t number = 0;
    uint64_t offset = 0;
    bool end = false;
    uint64_t checksum = 0;    /* the end's content checksum */
    uint64_t contentSize = 0; /* the frame's, or KESTRUVAN_CONTENT_SIZE_UNKNOWN */
    Kestruvan_Status status = KESTRUVAN_OK;
    uint64_t faultAt = 0;
    int readError = 0; /* errno of a read by the worker */
    kestruvan::ContentHash check; /* decoding: the block's checksum, taken as the stored bytes come in */
    /* The pool's. */
    uint64_t seq = 0;
    bool worked = false;  /* the worker is through with it */
    bool done = false;    /* ready for the writer */
    size_t hashed = 0;    /* decoding: bytes of data in the content checksum */
    uint64_t digest = 0;  /* decoding, an end: the content checksum of its frame */
    uint64_t made = 0;    /* bytes of buffer it was to make */
    uint64_t counted = 0; /* bytes of its buffers in the pool's count */
};

class OrderedPool;
using WorkFunction = std::function<void(OrderedPool&, Slot&)>;

/* Slots handed from the reader to the workers and, in the reader's order, to
 * the writer. work(pool, slot) runs on a worker; deliver(slot) on the
 * writer, and false from it stops everything. With `hashing`, a slot's
 * data, slot.data[0..slot.outSize) once worked, goes into the content
 * checksum in the slots' order before the writer has it (see the top). */
class OrderedPool {
public:
    OrderedPool(unsigned workers, size_t slots, bool hashing, WorkFunction work, std::function<bool(Slot&)> deliver)
        : work_(std::move(work)), deliver_(std::move(deliver)), hashing_(hashing)
    {
        for (size_t i = 0; i < slots; i++) {
            slots_.push_back(std::make_unique<Slot>());
            free_.push_back(slots_.back().get());
        }
        /* A system out of threads gets the work done on those it gave: the
         * output does not depend on their number. None at all is a fault
         * that ready() tells. */
        try {
            writer_ = std::thread([this] { Write(); });
            for (unsigned w = 0; w < workers; w++)
                threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error& e) {
            startError_ = e.code().value();
        } catch (const std::bad_alloc&) {
            startError_ = ENOMEM;
        }
    }
    ~OrderedPool() { Finish(); }

    /* A free slot, or null once the work has stopped. */
    Slot* Acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
        if (stopped_)
            return nullptr;
        Slot* s = free_.front();
        free_.pop_front();
        return s;
    }

    /* Acquire within a budget of bytes held: the buffers the slots have
     * made (they keep them), plus what the slot would have to make: `in`
     * and `out` bytes of buffer. A slot that has the buffers already is
     * taken first. With no slot in the work the budget gives way, so that
     * any block goes through. */
    Slot* Acquire(uint64_t budget, size_t in, size_t out)
    {
        auto extra = [&](const Slot* s) {
            return (s->in.capacity < in ? in : 0) + (s->out.capacity < out ? out : 0);
        };
        std::unique_lock<std::mutex> lock(mutex_);
        std::deque<Slot*>::iterator pick;
        freed_.wait(lock, [&] {
            if (stopped_)
                return true;
            pick = std::min_element(free_.begin(), free_.end(),
                                    [&](const Slot* a, const Slot* b) { return extra(a) < extra(b); });
            return pick != free_.end() &&
                   (held_ + extra(*pick) <= budget || free_.size() == slots_.size());
        });
        if (stopped_)
            return nullptr;
        Slot* s = *pick;
        free_.erase(pick);
        held_ += extra(s);
        s->made = extra(s);
        return s;
    }

    /* Queues a slot filled by the reader; an end slot has no work. */
    void Submit(Slot* s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        s->seq = nextSeq_++;
        s->worked = s->end;
        s->done = s->end && !hashing_;
        s->hashed = 0;
        inFlight_[s->seq] = s;
        if (s->end) {
            if (hashing_)
                Advance(lock);
            delivered_.notify_all();
        } else {
            work_queue_.push_back(s);
            queued_.notify_one();
        }
    }

    /* From the worker of s: its data up to upTo is final. Taken into the
     * content checksum at once when the hash has reached s. */
    void Made(Slot& s, size_t upTo)
    {
        if (hashing_ && place_.load(std::memory_order_acquire) == s.seq && upTo > s.hashed) {
            content_.Update(s.data + s.hashed, upTo - s.hashed);
            s.hashed = upTo;
        }
    }

    /* Gives back a slot the reader did not fill. */
    void Release(Slot* s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Free(s);
    }

    /* Waits until every slot submitted is delivered (or the work stopped)
     * and ends the threads. True unless deliver said false. */
    bool Finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            delivered_.notify_all();
            queued_.notify_all();
        }
        if (writer_.joinable())
            writer_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            queued_.notify_all();
            freed_.notify_all();
        }
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
        return !failed_;
    }

    /* False when the content checksum's state could not be made, or no
     * worker could be started (threadError() says why). */
    bool ready() const { return (!hashing_ || content_.Ok()) && !threads_.empty(); }
    int threadError() const { return threads_.empty() ? startError_ : 0; }

    bool stopped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }

private:
    void Work()
    {
        for (;;) {
            Slot* s = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                queued_.wait(lock, [&] { return stopped_ || !work_queue_.empty(); });
                if (stopped_)
                    return;
                s = work_queue_.front();
                work_queue_.pop_front();
            }
            work_(*this, *s);
            std::unique_lock<std::mutex> lock(mutex_);
            s->worked = true;
            if (!hashing_)
                s->done = true;
            else
                Advance(lock);
            delivered_.notify_all();
        }
    }

    /* Moves the hash over the slots worked, from its place, hashing what
     * they have not; it stops at a slot still in the work (whose worker
     * goes on) or not yet submitted. The thread that finds the place's slot
     * worked does it; nothing else touches the hash while the place holds a
     * slot worked, so the hashing runs unlocked. */
    void Advance(std::unique_lock<std::mutex>& lock)
    {
        if (advancing_)
            return; /* the thread at it sees this slot when it comes to it */
        advancing_ = true;
        for (;;) {
            const uint64_t place = place_.load(std::memory_order_relaxed);
            const auto it = inFlight_.find(place);
            if (it == inFlight_.end() || !it->second->worked) {
                advancing_ = false;
                return;
            }
            Slot* s = it->second;
            if (s->end) {
                s->digest = content_.Digest();
                content_.Reset();
            } else if (s->status == KESTRUVAN_OK && s->readError == 0 && s->hashed < s->outSize) {
                /* A block at fault stops the writer: its data never counts. */
                lock.unlock();
                content_.Update(s->data + s->hashed, s->outSize - s->hashed);
                s->hashed = s->outSize;
                lock.lock();
            }
            s->done = true;
            place_.store(place + 1, std::memory_order_release);
        }
    }

    void Write()
    {
        for (;;) {
            Slot* s = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                delivered_.wait(lock, [&] {
                    return stopped_ || (!inFlight_.empty() && inFlight_.begin()->second->done) ||
                           (closing_ && inFlight_.empty());
                });
                if (stopped_ || inFlight_.empty())
                    return;
                s = inFlight_.begin()->second;
                inFlight_.erase(inFlight_.begin());
            }
            const bool ok = deliver_(*s);
            std::lock_guard<std::mutex> lock(mutex_);
            if (!ok) {
                failed_ = true;
                stopped_ = true;
                freed_.notify_all();
                queued_.notify_all();
                return;
            }
            s->end = false;
            Free(s);
        }
    }

    /* With the lock held: the count takes the slot's buffers as they are
     * now, in place of what was set aside for them (unsigned arithmetic,
     * the sum as a whole never below zero). */
    void Free(Slot* s)
    {
        const uint64_t now = s->in.capacity + s->out.capacity;
        held_ = held_ + now - s->counted - s->made;
        s->counted = now;
        s->made = 0;
        free_.push_back(s);
        freed_.notify_all();
    }

    WorkFunction work_;
    std::function<bool(Slot&)> deliver_;
    const bool hashing_;
    kestruvan::ContentHash content_;
    std::atomic<uint64_t> place_{0}; /* the slot the content checksum has reached */
    bool advancing_ = false;         /* a thread is moving the place */
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex mutex_;
    std::condition_variable freed_, queued_, delivered_;
    std::deque<Slot*> free_;
    std::deque<Slot*> work_queue_;
    std::map<uint64_t, Slot*> inFlight_;
    uint64_t held_ = 0; /* bytes of the slots' buffers, made or to be made */
    uint64_t nextSeq_ = 0;
    bool closing_ = false;
    bool stopped_ = false;
    bool failed_ = false;
    std::vector<std::thread> threads_;
    std::thread writer_;
    int startError_ = 0; /* errno of a thread that could not be started */
};

/* The input: bytes already read first, then the descriptor. */
class Reader {
public:
    Reader(int fd, const uint8_t* prefix, size_t prefixSize) : fd_(fd), prefix_(prefix, prefix + prefixSize)
    {
        /* A regular file can be read at any offset, by several threads. */
        struct stat st;
        const off_t here = lseek(fd, 0, SEEK_CUR);
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && here >= static_cast<off_t>(prefixSize)) {
            seekable_ = true;
            base_ = static_cast<uint64_t>(here) - prefixSize;
        }
    }

    /* Whether ReadAt works: the input is a regular file. */
    bool seekable() const { return seekable_; }
    /* Reads n bytes at offset `at` of the input (as offset() counts), from
     * any thread; false on an error or when fewer are there. */
    bool ReadAt(uint8_t* dst, size_t n, uint64_t at, int* error) const
    {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = pread(fd_, dst + got, n - got, static_cast<off_t>(base_ + at + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                *error = r < 0 ? errno : 0;
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }

    /* Reads up to n bytes, fewer only at the end; false on an error. */
    bool Read(uint8_t* dst, size_t n, size_t* got)
    {
        *got = 0;
        while (*got < n && used_ < prefix_.size())
            dst[(*got)++] = prefix_[used_++];
        while (*got < n) {
            const ssize_t r = read(fd_, dst + *got, n - *got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                error_ = errno;
                return false;
            }
            if (r == 0)
                break;
            *got += static_cast<size_t>(r);
        }
        offset_ += *got;
        return true;
    }

    /* Passes over n bytes, by seeking where the descriptor allows it;
     * fewer only at the end. */
    bool Skip(uint64_t n, uint64_t* skipped)
    {
        *skipped = 0;
        while (n > 0 && used_ < prefix_.size()) {
            used_++;
            offset_++;
            n--;
            ++*skipped;
        }
        struct stat st;
        if (n > 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
            const off_t here = lseek(fd_, 0, SEEK_CUR);
            if (here >= 0) {
                const uint64_t left = static_cast<uint64_t>(std::max<off_t>(st.st_size - here, 0));
                const uint64_t step = std::min(n, left);
                if (lseek(fd_, static_cast<off_t>(step), SEEK_CUR) >= 0) {
                    offset_ += step;
                    *skipped += step;
                    return true;
                }
            }
        }
        uint8_t scratch[65536];
        while (n > 0) {
            size_t got = 0;
            if (!Read(scratch, static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch)), &got))
                return false;
            if (got == 0)
                break;
            *skipped += got;
            n -= got;
        }
        return true;
    }

    /* Puts the last n bytes read, bytes[0..n), back in front of what is
     * left to read. */
    void GiveBack(const uint8_t* bytes, size_t n)
    {
        std::vector<uint8_t> front(bytes, bytes + n);
        front.insert(front.end(), prefix_.begin() + static_cast<std::ptrdiff_t>(used_), prefix_.end());
        prefix_ = std::move(front);
        used_ = 0;
        offset_ -= n;
    }

    uint64_t offset() const { return offset_; }
    int error() const { return error_; }

private:
    int fd_;
    bool seekable_ = false;
    uint64_t base_ = 0; /* where offset 0 lies in the file */
    std::vector<uint8_t> prefix_;
    size_t used_ = 0;
    uint64_t offset_ = 0;
    int error_ = 0;
};

/* Working memory of the encoders per input byte (doc/memory.md), and what a
 * slot holds beside: a block in, its frame out. */
double BytesPerByte(int parse)
{
    return (parse == KESTRUVAN_PARSE_DEFINITION ? 5.5 : 10.0) + 2 * 2.1;
}

/* Appends a line to text. */
void Say(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Say(std::string* text, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text->append(line);
}

void ReadFailure(const std::string& name, int error)
{
    Fail(name, "%s", std::strerror(error));
}

}  // namespace

size_t BlockSizeForMemory(uint64_t memory, const Kestruvan_CompressOptions& codec)
{
    /* The levels on the shortest path hold the parse's working memory for
     * each block, and a worker a thread takes a block: their blocks leave
     * the budget room for five slots (three workers). Their finders look 4
     * MiB back, so blocks of 8 MiB lose little to 32 MiB ones (src-gcc.tar
     * at level 5: 1.3%). */
    constexpr uint64_t kPathSlots = 5;
    const bool path = codec.level >= kestruvan::kPathLevelFirst && codec.level <= KESTRUVAN_LEVEL_FAST_MAX;
    auto fits = [&](size_t size) {
        if (path)
            return kPathSlots * (2 * uint64_t{size} + kestruvan::FastLevelWorkBytes(codec.level, size)) <= memory;
        return static_cast<double>(size) * BytesPerByte(codec.parse) <= static_cast<double>(memory);
    };
    size_t size = KESTRUVAN_BLOCK_SIZE_MAX;
    while (size > KESTRUVAN_BLOCK_SIZE_MIN && !fits(size))
        size /= 2;
    return size;
}

bool CompressFrames(const std::string& name, int fd, const uint8_t* prefix, size_t prefixSize, uint64_t contentSize,
                    const StreamSettings& settings, const Sink& sink, uint64_t* read, uint64_t* written)
{
    *read = 0;
    *written = 0;
    const size_t blockSize = settings.codec.blockSize;
    Kestruvan_CompressOptions codec = settings.codec;
    /* The parses over the index report their progress within a block, on
     * their one worker. The fast levels encode a block at a time on several
     * workers: their progress is each block as it is written, in order. */
    const bool fastLevel = kestruvan::IsFastLevel(codec.level);
    kestruvan::BlockProgress progress = {Progress::Report, settings.progress, 0, 0, contentSize};
    if (settings.progress != nullptr && !fastLevel) {
        codec.progress = kestruvan::ReportBlockProgress;
        codec.progressOpaque = &progress;
    }
    ContentHash content;
    Kestruvan_Status failure = KESTRUVAN_OK;
    auto work = [&](OrderedPool&, Slot& s) {
        if (!fastLevel) {
            progress.offset = s.offset;
            progress.length = s.inSize;
        }
        const size_t capacity = KESTRUVAN_BLOCK_HEADER_SIZE + KESTRUVAN_COMPRESS_BOUND(s.inSize);
        kestruvan::Buffer<uint8_t> unused;
        if (!s.out.Reserve(capacity)) {
            s.status = KESTRUVAN_ERROR_OUT_OF_MEMORY;
            return;
        }
        s.status = kestruvan::EncodeBlock(s.out.data, capacity, s.in.data, s.inSize, &codec, unused, &s.outSize,
                                          false);
    };
    auto deliver = [&](Slot& s) {
        if (s.status != KESTRUVAN_OK) {
            failure = s.status;
            return false;
        }
        if (!sink(s.out.data, s.outSize))
            return false;
        *written += s.outSize;
        if (fastLevel && settings.progress != nullptr && contentSize != KESTRUVAN_CONTENT_SIZE_UNKNOWN)
            Progress::Report(settings.progress, KESTRUVAN_STAGE_ENCODE, s.offset + s.inSize, contentSize);
        return true;
    };
    bool readFailed = false;
    {
        /* One worker for the parses over the index: they use every core on
         * each block. Three slots: one read ahead, one encoding, one being
         * written. The fast levels encode a block on one thread: a worker a
         * thread, with two slots more than workers, as many as the budget
         * holds. The blocks are independent, so the frame is the same
         * either way. */
        const unsigned threads = codec.threads != 0 ? codec.threads : kestruvan::AvailableThreads();
        /* A fast level's worker holds its working memory beside its slot. */
        const uint64_t perSlot = 2 * uint64_t{blockSize} + KESTRUVAN_BLOCK_HEADER_SIZE +
                                 (fastLevel ? kestruvan::FastLevelWorkBytes(codec.level, blockSize) : 0);
        const size_t slots =
            fastLevel ? static_cast<size_t>(std::clamp<uint64_t>(settings.memory / perSlot, 3, uint64_t{threads} + 2))
                      : 3;
        OrderedPool pool(static_cast<unsigned>(slots - 2), slots, false, work, deliver);
        if (!pool.ready()) {
            pool.Finish();
            Fail(name, "cannot start a thread: %s", std::strerror(pool.threadError()));
            return false;
        }
        /* The header goes out once the work can be done, before any block
         * (the writer has none until one is submitted). */
        uint8_t header[KESTRUVAN_FRAME_HEADER_MAX];
        const size_t headerSize = kestruvan::WriteFrameHeader(header, blockSize, contentSize);
        if (!sink(header, headerSize)) {
            pool.Finish();
            return false;
        }
        *written += headerSize;
        Reader reader(fd, prefix, prefixSize);
        for (;;) {
            Slot* s = pool.Acquire();
            if (s == nullptr)
                break;
            size_t got = 0;
            if (!s->in.ReserveLarge(blockSize) || !reader.Read(s->in.data, blockSize, &got)) {
                pool.Release(s);
                readFailed = true;
                if (reader.error() != 0)
                    ReadFailure(name, reader.error());
                else
                    Fail(name, "out of memory for a block of %zu bytes", blockSize);
                break;
            }
            if (got == 0) {
                pool.Release(s);
                break;
            }
            content.Update(s->in.data, got);
            s->inSize = got;
            s->offset = *read;
            *read += got;
            pool.Submit(s);
            if (got < blockSize)
                break;
        }
        if (!pool.Finish() || readFailed) {
            /* One message a file: a read that failed has told already. */
            if (failure != KESTRUVAN_OK && !readFailed)
                Fail(name, "cannot compress: %s", Kestruvan_StatusText(failure));
            return false;
        }
    }
    if (contentSize != KESTRUVAN_CONTENT_SIZE_UNKNOWN && *read != contentSize) {
        Fail(name, "changed size while it was read (%" PRIu64 " bytes, not %" PRIu64 ")", *read, contentSize);
        return false;
    }
    uint8_t end[KESTRUVAN_FRAME_END_SIZE];
    end[0] = kestruvan::BLOCK_END;
    kestruvan::StoreLE(end + 1, content.Digest(), 8);
    if (!sink(end, sizeof end))
        return false;
    *written += sizeof end;
    return true;
}

namespace {

void FrameFault(const std::string& name, Kestruvan_Status s, uint64_t frame, uint64_t block, uint64_t offset)
{
    if (block == 0)
        Fail(name, "damaged frame: %s (frame %" PRIu64 " at byte offset %" PRIu64 ")", Kestruvan_StatusText(s), frame,
             offset);
    else
        Fail(name, "damaged frame: %s (block %" PRIu64 " of frame %" PRIu64 ", at byte offset %" PRIu64 ")",
             Kestruvan_StatusText(s), block, frame, offset);
}

/* The rest of the input through a decompression context, one thread: for
 * frames of version 1, which have no blocks. */
bool DecodeThroughContext(const std::string& name, Reader& reader, const uint8_t* start, size_t startSize,
                          const Sink& sink, uint64_t* decoded)
{
    Kestruvan_DStream* stream = nullptr;
    if (Kestruvan_CreateDStream(&stream) != KESTRUVAN_OK) {
        Fail(name, "out of memory");
        return false;
    }
    std::unique_ptr<Kestruvan_DStream, void (*)(Kestruvan_DStream*)> owner(stream, Kestruvan_FreeDStream);
    constexpr size_t kPiece = size_t{1} << 20;
    std::vector<uint8_t> in(kPiece), out(kPiece);
    std::memcpy(in.data(), start, startSize);
    size_t fill = startSize;
    uint64_t inputAt = reader.offset() - startSize;
    size_t hint = 1;
    for (;;) {
        size_t got = 0;
        if (fill < kPiece && !reader.Read(in.data() + fill, kPiece - fill, &got)) {
            ReadFailure(name, reader.error());
            return false;
        }
        fill += got;
        Kestruvan_InBuffer input = {in.data(), fill, 0};
        for (;;) {
            Kestruvan_OutBuffer output = {out.data(), out.size(), 0};
            const Kestruvan_Status s = Kestruvan_DecompressStream(stream, &output, &input, &hint);
            if (s != KESTRUVAN_OK) {
                Fail(name, "damaged frame: %s (near byte offset %" PRIu64 ")", Kestruvan_StatusText(s),
                     inputAt + input.pos);
                return false;
            }
            if (output.pos > 0 && sink && !sink(out.data(), output.pos))
                return false;
            *decoded += output.pos;
            if (output.pos < out.size())
                break;
        }
        std::memmove(in.data(), in.data() + input.pos, fill - input.pos);
        inputAt += input.pos;
        fill -= input.pos;
        if (got == 0 && fill == 0)
            break;
        if (got == 0 && input.pos == 0) {
            hint = 1;
            break;
        }
    }
    if (hint != 0) {
        Fail(name, "damaged frame: %s (at byte offset %" PRIu64 ")", Kestruvan_StatusText(KESTRUVAN_ERROR_FRAME_TRUNCATED),
             reader.offset());
        return false;
    }
    return true;
}

/* What reading a frame header from the input found. */
enum class HeaderRead { Frame, End, Failed };

/* A fault found reading the input, told once the blocks before it are out. */
struct InputFault {
    Kestruvan_Status status = KESTRUVAN_OK;
    int error = 0; /* errno of a read */
    uint64_t offset = 0;
};

void Tell(const std::string& name, const InputFault& f, uint64_t frame, uint64_t block)
{
    if (f.error != 0)
        ReadFailure(name, f.error);
    else
        FrameFault(name, f.status, frame, block, f.offset);
}

/* Whether input that ends before frame `frame` has none at all: refused. */
bool EmptyInput(const std::string& name, uint64_t frame)
{
    if (frame != 1)
        return false;
    Fail(name, "empty input: not a .kst frame");
    return true;
}

/* Reads a frame's header at the reader; End when the input ends before one.
 * A header of version 1 is read to its version byte only. */
HeaderRead ReadHeader(Reader& reader, uint8_t* bytes, size_t* size, kestruvan::FrameHeader* h, InputFault* fault)
{
    const uint64_t at = reader.offset();
    auto read = [&](size_t n) {
        size_t got = 0;
        if (!reader.Read(bytes + *size, n, &got)) {
            fault->error = reader.error();
            return false;
        }
        *size += got;
        return true;
    };
    *size = 0;
    if (!read(5))
        return HeaderRead::Failed;
    if (*size == 0)
        return HeaderRead::End;
    Kestruvan_Status s = kestruvan::ReadFrameHeader(bytes, *size, h);
    if (s == KESTRUVAN_ERROR_FRAME_TRUNCATED && *size == 5 && bytes[4] == kestruvan::KESTRUVAN_FRAME_VERSION_STREAM)
        return HeaderRead::Frame;
    if (s == KESTRUVAN_ERROR_FRAME_TRUNCATED && *size == 5) {
        if (!read(1))
            return HeaderRead::Failed;
        s = kestruvan::ReadFrameHeader(bytes, *size, h);
        if (s == KESTRUVAN_ERROR_FRAME_TRUNCATED && h->headerSize > *size) {
            if (!read(h->headerSize - *size))
                return HeaderRead::Failed;
            s = kestruvan::ReadFrameHeader(bytes, *size, h);
        }
    }
    if (s != KESTRUVAN_OK) {
        fault->status = s;
        fault->offset = s == KESTRUVAN_ERROR_FRAME_TRUNCATED ? reader.offset() : at;
        return HeaderRead::Failed;
    }
    return HeaderRead::Frame;
}

/* The buffer a block's stored bytes take in a slot: their size rounded up
 * to an eighth of the frame's block size `room`. A token block takes a
 * fraction of a block, so counting a whole one would leave the budget
 * holding fewer blocks than it could; rounding keeps a slot from taking new
 * pages for every small difference in size. */
size_t StoredRoom(uint32_t storedSize, size_t room)
{
    const size_t step = std::max<size_t>(room / 8, 1);
    const size_t rounded = (storedSize + step - 1) / step * step;
    return std::max<size_t>(std::min(rounded, room), storedSize);
}

/* Reads a block's header, or a frame's end, at the reader into head. */
bool ReadBlock(Reader& reader, uint64_t blockSize, uint8_t* head, BlockHeader* b, InputFault* fault)
{
    const uint64_t at = reader.offset();
    size_t got = 0;
    size_t more = 0;
    if (!reader.Read(head, 1, &got) ||
        (got == 1 &&
         !reader.Read(head + 1,
                      (head[0] == kestruvan::BLOCK_END ? KESTRUVAN_FRAME_END_SIZE : KESTRUVAN_BLOCK_HEADER_SIZE) - 1,
                      &more))) {
        fault->error = reader.error();
        return false;
    }
    const Kestruvan_Status s = kestruvan::ReadBlockHeader(head, got + more, blockSize, b);
    if (s != KESTRUVAN_OK) {
        fault->status = s;
        fault->offset = s == KESTRUVAN_ERROR_FRAME_TRUNCATED ? reader.offset() : at;
        return false;
    }
    return true;
}

}  // namespace

bool DecompressFrames(const std::string& name, int fd, const uint8_t* prefix, size_t prefixSize,
                      const StreamSettings& settings, const Sink& sink, uint64_t* decoded, uint64_t* frames)
{
    *decoded = 0;
    *frames = 0;
    Reader reader(fd, prefix, prefixSize);
    const unsigned threads = settings.threads != 0 ? settings.threads : kestruvan::AvailableThreads();

    /* The writer's side: every block's data in order, and each frame's end
     * checked against the digest the pool took. */
    uint64_t frameDecoded = 0;
    /* A slot's buffers are made once, for the largest block: sizes that
     * vary from block to block would otherwise take new pages each time.
     * The stored bytes come in a piece at a time (read by the worker where
     * the input is a file), each taken into the block's checksum while it
     * is in the cache, and for a stored block, whose data goes out from
     * where it was read, into the content checksum too. */
    auto work = [](OrderedPool& pool, Slot& s) {
        constexpr size_t kPiece = size_t{256} << 10;
        const bool stored = s.block.type == kestruvan::BLOCK_STORED;
        s.status = KESTRUVAN_OK;
        s.faultAt = 0;
        s.outSize = s.block.decodedSize;
        const uint64_t from = s.offset + KESTRUVAN_BLOCK_HEADER_SIZE;
        const bool reading = s.source != nullptr;
        if (!s.check.Ok() || (reading && !s.in.ReserveLarge(StoredRoom(s.block.storedSize, s.room)))) {
            s.status = KESTRUVAN_ERROR_OUT_OF_MEMORY;
            return;
        }
        uint8_t* const in = s.in.data;
        s.data = stored ? in : s.out.data;
        s.check.Reset(kestruvan::BlockChecksumSeed(s.header));
        for (size_t at = 0; at < s.block.storedSize; at += kPiece) {
            const size_t n = std::min<size_t>(kPiece, s.block.storedSize - at);
            int error = 0;
            if (reading && !s.source->ReadAt(in + at, n, from + at, &error)) {
                s.status = KESTRUVAN_ERROR_FRAME_TRUNCATED;
                s.readError = error;
                return;
            }
            s.check.Update(in + at, n);
            if (stored)
                pool.Made(s, at + n);
        }
        if (static_cast<uint32_t>(s.check.Digest()) != s.block.checksum) {
            s.status = KESTRUVAN_ERROR_CHECKSUM;
            return;
        }
        if (stored) {
            s.status = KESTRUVAN_OK;
            return;
        }
        if (!s.out.ReserveLarge(std::max<size_t>(s.block.decodedSize, s.room))) {
            s.status = KESTRUVAN_ERROR_OUT_OF_MEMORY;
            return;
        }
        s.data = s.out.data;
        struct Told {
            OrderedPool* pool;
            Slot* slot;
        } told = {&pool, &s};
        auto made = [](void* opaque, const uint8_t* data, size_t n) {
            const Told& t = *static_cast<const Told*>(opaque);
            t.pool->Made(*t.slot, static_cast<size_t>(data + n - t.slot->data));
        };
        s.status = kestruvan::DecodeVerifiedBlock(s.out.data, s.block, in, &s.faultAt, made, &told);
    };
    auto deliver = [&](Slot& s) {
        if (s.end) {
            Kestruvan_Status status = KESTRUVAN_OK;
            if (s.contentSize != KESTRUVAN_CONTENT_SIZE_UNKNOWN && frameDecoded != s.contentSize)
                status = KESTRUVAN_ERROR_FRAME_SIZE;
            else if (s.digest != s.checksum)
                status = KESTRUVAN_ERROR_CHECKSUM;
            if (status != KESTRUVAN_OK) {
                FrameFault(name, status, s.frame, 0, status == KESTRUVAN_ERROR_CHECKSUM ? s.offset + 1 : s.offset);
                return false;
            }
            frameDecoded = 0;
            ++*frames;
            return true;
        }
        if (s.readError != 0) {
            ReadFailure(name, s.readError);
            return false;
        }
        if (s.status == KESTRUVAN_ERROR_OUT_OF_MEMORY) {
            /* The machine's fault, not the frame's. */
            Fail(name, "out of memory for a block of %" PRIu32 " bytes", s.block.decodedSize);
            return false;
        }
        if (s.status != KESTRUVAN_OK) {
            FrameFault(name, s.status, s.frame, s.number, s.offset + s.faultAt);
            return false;
        }
        frameDecoded += s.outSize;
        *decoded += s.outSize;
        return !sink || sink(s.data, s.outSize);
    };

    std::unique_ptr<OrderedPool> pool;
    /* Ends the work: the blocks before go out, then the fault is told. */
    auto fail = [&](const InputFault& fault, uint64_t frame, uint64_t block) {
        if (pool == nullptr || pool->Finish())
            Tell(name, fault, frame, block);
        return false;
    };
    for (uint64_t frame = 1;; frame++) {
        uint8_t bytes[KESTRUVAN_FRAME_HEADER_MAX];
        size_t size = 0;
        kestruvan::FrameHeader h{};
        InputFault fault;
        const HeaderRead read = ReadHeader(reader, bytes, &size, &h, &fault);
        if (read == HeaderRead::Failed)
            return fail(fault, frame, 0);
        if (read == HeaderRead::End) {
            if (EmptyInput(name, frame))
                return false;
            break;
        }
        if (bytes[4] == kestruvan::KESTRUVAN_FRAME_VERSION_STREAM) {
            /* Blocks before go out first; then the rest, one thread. */
            if (pool != nullptr && !pool->Finish())
                return false;
            pool.reset();
            uint64_t more = 0;
            if (!DecodeThroughContext(name, reader, bytes, size, sink, &more))
                return false;
            *decoded += more;
            *frames += 1;
            return true;
        }
        if (pool == nullptr) {
            /* A block in the work holds a buffer of a block for its stored
             * bytes and, unless it is stored (its data goes out from where
             * it was read), one for its data: the slots take as many blocks
             * as the budget holds (Acquire counts), at least a block each. */
            const uint64_t least = h.blockSize + KESTRUVAN_BLOCK_HEADER_SIZE;
            /* The content checksum takes the data in order on one thread at
             * about eight times a worker's decoding speed: more workers than
             * that only wait for it, and each takes fresh buffers first (a
             * 2 GiB frame, AMD EPYC: 0.38 s on 8 threads, 0.44 on 15). */
            constexpr unsigned kMostWorkers = 8;
            const unsigned decoders = std::min(threads, kMostWorkers);
            const size_t slots = static_cast<size_t>(
                std::clamp<uint64_t>(settings.memory / least, 3, uint64_t{decoders} + 2));
            /* One slot filling and one being written keep the workers fed. */
            const unsigned workers = static_cast<unsigned>(std::clamp<size_t>(slots - 1, 1, decoders));
            pool = std::make_unique<OrderedPool>(workers, slots, true, work, deliver);
            if (!pool->ready()) {
                pool->Finish();
                if (pool->threadError() != 0)
                    Fail(name, "cannot start a thread: %s", std::strerror(pool->threadError()));
                else
                    Fail(name, "out of memory");
                return false;
            }
        }
        for (uint64_t number = 1;; number++) {
            const uint64_t at = reader.offset();
            uint8_t head[KESTRUVAN_BLOCK_HEADER_SIZE];
            BlockHeader b;
            if (!ReadBlock(reader, h.blockSize, head, &b, &fault))
                return fail(fault, frame, number);
            const size_t room = static_cast<size_t>(h.blockSize);
            const bool end = b.type == kestruvan::BLOCK_END;
            const size_t in = end ? 0 : StoredRoom(b.storedSize, room);
            const size_t out = end || b.type == kestruvan::BLOCK_STORED ? 0 : std::max<size_t>(b.decodedSize, room);
            Slot* slot = pool->Acquire(settings.memory, in, out);
            if (slot == nullptr)
                return pool->Finish(), false;
            slot->frame = frame;
            slot->number = number;
            slot->offset = at;
            if (b.type == kestruvan::BLOCK_END) {
                slot->end = true;
                slot->checksum = kestruvan::Load64LE(head + 1);
                slot->contentSize = h.hasContentSize ? h.contentSize : KESTRUVAN_CONTENT_SIZE_UNKNOWN;
                pool->Submit(slot);
                break;
            }
            std::memcpy(slot->header, head, sizeof head);
            slot->block = b;
            slot->room = room;
            slot->readError = 0;
            slot->source = nullptr;
            if (reader.seekable()) {
                /* The worker reads the stored bytes itself, in parallel with
                 * the others; the reader goes on to the next header. */
                uint64_t skipped = 0;
                if (!reader.Skip(b.storedSize, &skipped) || skipped < b.storedSize) {
                    pool->Release(slot);
                    fault.error = reader.error();
                    fault.status = KESTRUVAN_ERROR_FRAME_TRUNCATED;
                    fault.offset = reader.offset();
                    return fail(fault, frame, number);
                }
                slot->source = &reader;
                pool->Submit(slot);
                continue;
            }
            size_t got = 0;
            if (!slot->in.Reserve(StoredRoom(b.storedSize, slot->room))) {
                pool->Release(slot);
                pool->Finish();
                Fail(name, "out of memory for a block of %" PRIu32 " bytes", b.storedSize);
                return false;
            }
            if (!reader.Read(slot->in.data, b.storedSize, &got) || got < b.storedSize) {
                pool->Release(slot);
                fault.error = reader.error();
                fault.status = KESTRUVAN_ERROR_FRAME_TRUNCATED;
                fault.offset = reader.offset();
                return fail(fault, frame, number);
            }
            pool->Submit(slot);
        }
        if (pool->stopped())
            return pool->Finish(), false;
    }
    return pool == nullptr || pool->Finish();
}

bool ListFrames(const std::string& name, int fd, const uint8_t* prefix, size_t prefixSize, bool blocks,
                FrameListing* listing)
{
    *listing = {};
    Reader reader(fd, prefix, prefixSize);
    static const char* const kTypes[] = {"tokens", "stored", "run"};
    for (uint64_t frame = 1;; frame++) {
        uint8_t bytes[KESTRUVAN_FRAME_HEADER_MAX];
        size_t size = 0;
        kestruvan::FrameHeader h{};
        const uint64_t frameAt = reader.offset();
        InputFault fault;
        const HeaderRead read = ReadHeader(reader, bytes, &size, &h, &fault);
        if (read == HeaderRead::Failed) {
            Tell(name, fault, frame, 0);
            return false;
        }
        if (read == HeaderRead::End) {
            if (EmptyInput(name, frame))
                return false;
            break;
        }
        if (bytes[4] == kestruvan::KESTRUVAN_FRAME_VERSION_STREAM) {
            /* No blocks to skip by: what follows is read into memory, its
             * tokens walked to the frame's end, and the rest given back to
             * the reader for the frames after it. */
            std::vector<uint8_t> all(bytes, bytes + size);
            uint8_t chunk[65536];
            for (;;) {
                size_t got = 0;
                if (!reader.Read(chunk, sizeof chunk, &got)) {
                    ReadFailure(name, reader.error());
                    return false;
                }
                if (got == 0)
                    break;
                all.insert(all.end(), chunk, chunk + got);
            }
            /* The frames of version 1 that follow are walked here too, so
             * that the rest is read once whatever their number. */
            size_t pos = 0;
            for (;;) {
                uint64_t total = 0, length = 0, faultAt = 0;
                const Kestruvan_Status s =
                    kestruvan::WalkFrame(all.data() + pos, all.size() - pos, &total, &length, &faultAt);
                if (s != KESTRUVAN_OK) {
                    FrameFault(name, s, frame, 0, frameAt + pos + faultAt);
                    return false;
                }
                if (blocks)
                    Say(&listing->details, "  frame %" PRIu64 ": version 1 at byte offset %" PRIu64 ", %" PRIu64
                                " bytes of content\n",
                                frame, frameAt + pos, total);
                listing->frames += 1;
                listing->decoded += total;
                pos += static_cast<size_t>(length);
                const bool another = all.size() - pos > sizeof KESTRUVAN_FRAME_MAGIC &&
                                     std::memcmp(all.data() + pos, KESTRUVAN_FRAME_MAGIC, sizeof KESTRUVAN_FRAME_MAGIC) == 0 &&
                                     all[pos + 4] == kestruvan::KESTRUVAN_FRAME_VERSION_STREAM;
                if (!another)
                    break;
                frame++;
            }
            reader.GiveBack(all.data() + pos, all.size() - pos);
            listing->packed = reader.offset();
            continue;
        }
        if (blocks) {
            if (h.hasContentSize)
                Say(&listing->details, "  frame %" PRIu64 ": version 2 at byte offset %" PRIu64 ", blocks of %" PRIu64
                            " bytes, %" PRIu64 " bytes of content\n",
                            frame, frameAt, h.blockSize, h.contentSize);
            else
                Say(&listing->details, "  frame %" PRIu64 ": version 2 at byte offset %" PRIu64 ", blocks of %" PRIu64
                            " bytes, content size not stated\n",
                            frame, frameAt, h.blockSize);
        }
        listing->allSized = listing->allSized && h.hasContentSize;
        uint64_t content = 0;
        for (uint64_t number = 1;; number++) {
            const uint64_t at = reader.offset();
            uint8_t head[KESTRUVAN_BLOCK_HEADER_SIZE];
            BlockHeader b;
            if (!ReadBlock(reader, h.blockSize, head, &b, &fault)) {
                Tell(name, fault, frame, number);
                return false;
            }
            if (b.type == kestruvan::BLOCK_END && h.hasContentSize && content != h.contentSize) {
                FrameFault(name, KESTRUVAN_ERROR_FRAME_SIZE, frame, number, at);
                return false;
            }
            if (b.type == kestruvan::BLOCK_END)
                break;
            uint64_t skipped = 0;
            if (!reader.Skip(b.storedSize, &skipped)) {
                ReadFailure(name, reader.error());
                return false;
            }
            if (skipped < b.storedSize) {
                FrameFault(name, KESTRUVAN_ERROR_FRAME_TRUNCATED, frame, number, reader.offset());
                return false;
            }
            if (blocks)
                Say(&listing->details, "    block %" PRIu64 ": %-6s %10" PRIu32 " -> %10" PRIu32 " bytes at byte offset %" PRIu64 "\n",
                            number, kTypes[b.type], b.storedSize, b.decodedSize, at);
            content += b.decodedSize;
            listing->blocks++;
        }
        listing->frames++;
        listing->decoded += content;
    }
    listing->packed = reader.offset();
    return true;
}
