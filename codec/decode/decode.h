/*
 * decode.h - the stream check and the checked decoder: the two ways a stream
 * from anywhere is read. The trusting decoder, Decompress, is in
 * Kestruvan_Lumbrel.h.
 */
#ifndef KESTRUVAN_DECODE_DECODE_H
#define KESTRUVAN_DECODE_DECODE_H

#include <cstddef>
#include <cstdint>

#include "Kestruvan_Lumbrel.h"

namespace kestruvan {

/*
 * CheckStream - walk the tokens of src[0..srcLen) without copying anything
 * and report whether the trusting decoder may run on it with a decoded size of
 * at most decodedLimit. Returns KESTRUVAN_OK and the decoded size in
 * *decodedSize, or an error and, in *errorOffset, the offset of the token at
 * fault. Reads only src[0..srcLen).
 */
Kestruvan_Status CheckStream(const uint8_t* src, uint64_t srcLen, uint64_t decodedLimit,
                            uint64_t* decodedSize, uint64_t* errorOffset);

/*
 * DecompressChecked - CheckStream and Decompress in one pass: decode
 * src[0..srcLen) into dst[0..dstCapacity), testing every token as CheckStream
 * does with decodedLimit = dstCapacity. Returns what CheckStream returns for
 * the stream, with the same *decodedSize and *errorOffset; on KESTRUVAN_OK
 * dst[0..*decodedSize) holds the data, on an error dst may be partly written.
 * Whatever the bytes, reads nothing outside src[0..srcLen) and writes nothing
 * outside dst[0..dstCapacity): no slack is needed. A stream of n bytes
 * decodes to at most 12 * n bytes.
 */
Kestruvan_Status DecompressChecked(uint8_t* dst, uint64_t dstCapacity, const uint8_t* src, uint64_t srcLen,
                                  uint64_t* decodedSize, uint64_t* errorOffset);

/*
 * A frame's stream has no length of its own: it ends at the first token
 * boundary where its output reaches the decoded size that the frame's header
 * states. CheckStreamToSize and DecompressCheckedToSize are CheckStream and
 * DecompressChecked for such a stream: they take the tokens of
 * src[0..srcLen) until exactly `size` bytes have been produced, store in
 * *consumed how many bytes of src the stream took (the bytes after it are not
 * looked at), and return KESTRUVAN_OK; or an error with the offset of the
 * token at fault in *errorOffset: those of CheckStream, KESTRUVAN_ERROR_TOO_LARGE
 * for a token that passes `size`, and KESTRUVAN_ERROR_TRUNCATED, at srcLen,
 * for a stream that ends before it. Both give the same verdict on the same
 * bytes. DecompressCheckedToSize writes only dst[0..size), which on success
 * holds the data.
 */
Kestruvan_Status CheckStreamToSize(const uint8_t* src, uint64_t srcLen, uint64_t size, uint64_t* consumed,
                                  uint64_t* errorOffset);
Kestruvan_Status DecompressCheckedToSize(uint8_t* dst, uint64_t size, const uint8_t* src, uint64_t srcLen,
                                        uint64_t* consumed, uint64_t* errorOffset);

/*
 * DecompressCheckedToSizeInPieces - DecompressCheckedToSize that tells the
 * caller of the output as it is made, so that it can take the data (hash it,
 * say) while it is still in the cache instead of in a second pass. Same
 * arguments, verdicts, *consumed, *errorOffset and bytes in dst; and
 * onPiece(opaque, data, n) is called for dst[0..size) in successive pieces
 * from the start, each of at least `piece` bytes (0 counts as 1) but the
 * last, and each final when told: no later token changes those bytes. A
 * piece may be much longer than `piece` (up to the output of about 4 KiB of
 * stream) when the data is made faster than it is told. On KESTRUVAN_OK the
 * pieces cover dst[0..size) exactly; on an error they cover a part of the
 * output before the token at fault, possibly none, and the rest is not told.
 */
using DecodedPiece = void(void* opaque, const uint8_t* data, size_t n);
Kestruvan_Status DecompressCheckedToSizeInPieces(uint8_t* dst, uint64_t size, const uint8_t* src, uint64_t srcLen,
                                                uint64_t piece, DecodedPiece* onPiece, void* opaque,
                                                uint64_t* consumed, uint64_t* errorOffset);

}  // namespace kestruvan

#endif /* KESTRUVAN_DECODE_DECODE_H */
