// A deliberately simple reader of frames: header field by field, the stream
// one token at a time with every rule checked in the order the library
// checks them, and the checksum. The library's frame functions and the frame
// fuzz target are held against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simple {

struct FrameVerdict {
    int status;             // a Kestruvan_Status
    size_t errorOffset;     // where in src the fault is; 0 on success
    uint64_t decodedSize;   // the sum of the frames' sizes, on success
};

// Reads the frames of src[0..srcLen) one after another, appending their data
// to *out (the frames whose data fits `capacity` in all). With
// verifyChecksums false, the checksums are not looked at: the verdict of
// reading the headers and walking the streams.
FrameVerdict DecodeFrames(const uint8_t* src, size_t srcLen, uint64_t capacity, bool verifyChecksums,
                          std::vector<uint8_t>* out);

}  // namespace simple
