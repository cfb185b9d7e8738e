// The output buffer has one byte beyond the bound, so that a stream one byte
// longer than the bound is seen by the tests instead of corrupting memory.
#include "compress_with.h"

#include <gtest/gtest.h>

using namespace kestruvan;

namespace testkit {

MatchIndex::MatchIndex(const Bytes& data)
        : index(BuildMatchIndex(data.data(), static_cast<uint32_t>(data.size()), 0, nullptr, nullptr))
{ }

MatchIndex::~MatchIndex()
{
    FreeMatchIndex(index);
}

Bytes CompressWith(const Bytes& data, MatchFinder* finder, void* state)
{
    const uint32_t n = static_cast<uint32_t>(data.size());
    Bytes out(Kestruvan_CompressBound(n) + 1);
    out.resize(CompressWithFinder(out.data(), data.data(), n, finder, state, nullptr));
    return out;
}

Bytes CompressIndexed(const Bytes& data)
{
    const MatchIndex index(data);
    EXPECT_NE(index.index, nullptr);
    if (index.index == nullptr)
        return {};
    return CompressWith(data, IndexedMatchFinder, index.index);
}

}  // namespace testkit
