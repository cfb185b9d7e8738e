// A deliberately simple reader of frames of both versions: every header
// field by field, a version 1 stream or a token block one token at a time
// with every rule checked in the order the library checks them, and the
// checksums. It shares no code with the library's frame: the library's frame
// functions, its streaming context and the frame fuzz target are held
// against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simple {

struct FrameVerdict {
    int status;                   // a Kestruvan_Status
    size_t errorOffset;           // where in src the fault is; 0 on success
    uint64_t decodedSize;         // the sum of the frames' sizes, on success
    unsigned faultVersion;        // the version of the frame at fault (0: none known)
    std::vector<size_t> frameEnds;  // the offset after each whole frame read
};

// Reads the frames of src[0..srcLen) one after another into at most
// `capacity` bytes in all. With verifyChecksums, decodes and checks
// everything, appending to *out the data of each part that passed its checks
// before the fault (a version 2 block once its checksum and its tokens hold,
// a version 1 frame once its content checksum holds). Without, it gives the
// verdict of reading the headers only: the block headers of version 2 (their
// bytes skipped, no checksum looked at) and the walk of a version 1 stream's
// tokens; *out is left empty.
FrameVerdict DecodeFrames(const uint8_t* src, size_t srcLen, uint64_t capacity, bool verifyChecksums,
                          std::vector<uint8_t>* out);

}  // namespace simple
