/*
 * kst_stream.h - kst's data paths for frames: any length, in bounded memory,
 * with reading, the codec and writing overlapping, and blocks decoded on
 * every core allowed.
 */
#ifndef KESTRUVAN_CLI_KST_STREAM_H
#define KESTRUVAN_CLI_KST_STREAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kestruvan.h"

class Progress;

/* Receives data in order; false stops the work (after its own message). */
using Sink = std::function<bool(const uint8_t* data, uint64_t size)>;

struct StreamSettings {
    Kestruvan_CompressOptions codec; /* the block size among them (0: chosen from memory) */
    unsigned threads;                /* decoding: 0 for every core allowed */
    uint64_t memory;                 /* the budget the blocks in flight keep within */
    Progress* progress;              /* null: none */
};

/* The block size chosen for compressing with `codec` within `memory` bytes:
 * the largest power of two whose working set fits (for the levels on the
 * shortest path, five slots of it), between the frame's least and most. */
size_t BlockSizeForMemory(uint64_t memory, const Kestruvan_CompressOptions& codec);

/* Compresses the `prefix` bytes already read from fd and all that fd gives
 * after them (contentSize: what the two hold, or
 * KESTRUVAN_CONTENT_SIZE_UNKNOWN) into one frame for sink. *read counts the
 * input, *written the frame. False after a message naming `name`. */
bool CompressFrames(const std::string& name, int fd, const uint8_t* prefix, size_t prefixSize, uint64_t contentSize,
                    const StreamSettings& settings, const Sink& sink, uint64_t* read, uint64_t* written);

/* Decodes the frames that fd gives, after the `prefix` bytes already read
 * from it, handing every block's data to sink (null for -t) once its
 * checksum holds. *decoded counts the data; *frames the frames. */
bool DecompressFrames(const std::string& name, int fd, const uint8_t* prefix, size_t prefixSize,
                      const StreamSettings& settings, const Sink& sink, uint64_t* decoded, uint64_t* frames);

/* What -l finds from the headers alone. */
struct FrameListing {
    uint64_t frames = 0;
    uint64_t blocks = 0;
    uint64_t packed = 0;  /* bytes read or skipped */
    uint64_t decoded = 0; /* stated by the blocks */
    bool allSized = true; /* every frame states its content size */
    std::string details;  /* with `blocks`: a line for every frame and block */
};

/* -l: reads the headers of the frames that fd gives, skipping the blocks'
 * data (by seeking where fd allows it); with `blocks`, prints a line for
 * every frame and block on standard output. */
bool ListFrames(const std::string& name, int fd, const uint8_t* prefix, size_t prefixSize, bool blocks,
                FrameListing* listing);

#endif /* KESTRUVAN_CLI_KST_STREAM_H */
