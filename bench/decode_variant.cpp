/*
 * decode_variant.cpp - the decoder built again with other tuning values, for
 * whole_bench: compiled once per variant with KESTRUVAN_DECODE_LOOKAHEAD,
 * KESTRUVAN_DECODE_PREFETCH_END and DECODE_VARIANT (the suffix of its entry
 * points' names) defined, so that several variants run in one process
 * beside the library's own decoder.
 */
#define VARIANT_CAT2(a, b) a##b
#define VARIANT_CAT(a, b) VARIANT_CAT2(a, b)
#define Decompress VARIANT_CAT(Decompress_, DECODE_VARIANT)
#define DecompressChecked VARIANT_CAT(DecompressChecked_, DECODE_VARIANT)
#define DecompressCheckedToSize VARIANT_CAT(DecompressCheckedToSize_, DECODE_VARIANT)
#define DecompressCheckedToSizeInPieces VARIANT_CAT(DecompressCheckedToSizeInPieces_, DECODE_VARIANT)
#include "decode/decompress.cpp"
