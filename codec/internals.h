/*
 * internals.h - every layer's building blocks at once, for the programs, the
 * tests, the fuzzers and the benchmarks, which are assembled from them. Not
 * installed: kestruvan.h is the library's interface, Kestruvan_Lumbrel.h the
 * format and the core functions.
 */
#ifndef KESTRUVAN_INTERNALS_H
#define KESTRUVAN_INTERNALS_H

#include "Kestruvan_Lumbrel.h"
#include "common/threads.h"
#include "decode/decode.h"
#include "encode/encoder.h"
#include "format/tokens.h"
#include "frame/checksum_helper.h"
#include "frame/frame.h"
#include "parse/optimal_parse.h"

#endif /* KESTRUVAN_INTERNALS_H */
