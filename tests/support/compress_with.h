// Compressing in the tests: the one encoding loop into a vector with a given
// finder, and the program's way, with the match index built for the data.
#pragma once

#include "bytes.h"
#include "internals.h"

namespace testkit {

using namespace kestruvan;

// The match index of `data`, freed at the end of its scope; `index` is null
// when memory could not be had.
struct MatchIndex {
    kestruvan::MatchIndex* index;
    explicit MatchIndex(const Bytes& data);
    ~MatchIndex();
    MatchIndex(const MatchIndex&) = delete;
    MatchIndex& operator=(const MatchIndex&) = delete;
};

// CompressWithFinder over `data` with `finder`, printing nothing.
Bytes CompressWith(const Bytes& data, kestruvan::MatchFinder* finder, void* state);

// The stream the program writes for `data`: the indexed finder over its
// match index. Fails the test when the index cannot be built.
Bytes CompressIndexed(const Bytes& data);

}  // namespace testkit
