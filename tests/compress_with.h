// Compressing in the tests: the one encoding loop into a vector with a given
// finder, and the program's way, with the match index built for the data.
#pragma once

#include "bytes.h"
#include "kestruvan_internal.h"

namespace testkit {

// The match index of `data`, freed at the end of its scope; `index` is null
// when memory could not be had.
struct MatchIndex {
    KestruvanMatchIndex* index;
    explicit MatchIndex(const Bytes& data);
    ~MatchIndex();
    MatchIndex(const MatchIndex&) = delete;
    MatchIndex& operator=(const MatchIndex&) = delete;
};

// CompressWithFinder over `data` with `finder`, printing nothing.
Bytes CompressWith(const Bytes& data, KestruvanMatchFinder* finder, void* state);

// The stream the program writes for `data`: the indexed finder over its
// match index. Fails the test when the index cannot be built.
Bytes CompressIndexed(const Bytes& data);

}  // namespace testkit
