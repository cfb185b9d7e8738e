// The named token streams the tests share: valid streams with the data they
// decode to, and broken streams with the status the stream check gives them
// and the byte offset of the token at fault. The stream check, the
// decoders, the library and the program are all held to this one table,
// and the fuzz targets' seed corpora are written from it
// (tests/write_seed_corpora.cpp), so a stream is defined in one place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kestruvan_Lumbrel.h"
#include "format/tokens.h"
#include "bytes.h"
#include "hand_streams.h"

namespace testkit {

using namespace kestruvan;

inline constexpr uint64_t kNoLimit = UINT64_MAX;

struct ValidStream {
    std::string name;
    Bytes stream;
    Bytes decoded;  // written out by the builder, not by a decoder
};

struct BrokenStream {
    std::string name;
    Bytes stream;
    Kestruvan_Status status;     // what the check says with `limit`
    uint64_t offset;            // of the token at fault
    uint64_t limit = kNoLimit;  // decoded-size limit of the check; kNoLimit: the stream's own fault
};

// Every named valid stream: the empty stream, every token kind, the edges of
// each rule, the two ends that read furthest past the stream, and matches
// beyond the short window.
const std::vector<ValidStream>& ValidStreams();

// Every named broken stream: one or more per rule of the check, in every
// token size and at the start, inside and at the end of a stream, and two
// that pass only `limit`.
const std::vector<BrokenStream>& BrokenStreams();

// The valid stream of that name; fails the test when there is none.
const ValidStream& Valid(const std::string& name);

// A stream that decodes to about `decodedSize` bytes (at least that many)
// from about decodedSize / 12 bytes: 8 literals, then 24-byte matches at
// distance 8.
Bytes ExpandingStream(size_t decodedSize);

// How the program words a fault of the stream's own, e.g. "match with
// distance 0 at byte offset 5"; written out here, not taken from the codec.
std::string ProgramReason(const BrokenStream& s);

}  // namespace testkit
