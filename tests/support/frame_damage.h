// Frames as the frame tests build them, and damage to framed real files:
// every single-bit flip and every truncation of a frame, each decoded, and
// what was refused counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "bytes.h"

namespace testkit {

// Kestruvan_CompressFrame of `data` in blocks of `blockSize` (0: the
// default); fails the test on an error.
Bytes FrameV2(const Bytes& data, size_t blockSize = 0);

// A frame of version 1, as the library wrote it before blocks and its readers
// still take it: magic | 01 | size u64 | header check | stream | XXH64 of the
// data. Built here by hand around `stream`, which must decode to `data`.
Bytes FrameV1OfStream(const Bytes& stream, const Bytes& data);
// The same around Kestruvan_Compress's stream of `data`.
Bytes FrameV1(const Bytes& data);

struct DamageCount {
    size_t files = 0;
    size_t flips = 0;
    size_t truncations = 0;
    size_t sameData = 0;  // flips accepted because the frame still decodes to the data
};

struct DamageCounts {
    DamageCount v1;
    DamageCount v2;
};

// Takes up to `size` bytes from the start of each file of `paths` that can be
// opened, frames them as version 2 in blocks of `blockSize` bytes and as
// version 1, and decodes every single-bit flip and every truncation of each
// frame into a dst with room to spare.
//  - Every truncation must be refused as a frame cut short, at its end.
//  - Version 2: every flip inside a block or the end must be refused, since
//    a block's checksum covers its header and its stored bytes. A flip of the
//    frame header that the header's one-byte check lets through may only
//    give the same data (a larger block size); such flips are counted.
//  - Version 1: a flip may also turn the stream into another stream of the
//    same data (a match's distance moved to a place holding the same bytes),
//    which the content checksum rightly verifies; counted.
//  A flip accepted with other bytes fails the test. Prints the counts per
// file and in all, and records them as test properties.
DamageCounts DamageFiles(std::initializer_list<const char*> paths, size_t size, size_t blockSize);

}  // namespace testkit
