/*
 * frame.h - the frame's header, which the library's frame functions and the
 * programs read.
 */
#ifndef KESTRUVAN_FRAME_FRAME_H
#define KESTRUVAN_FRAME_FRAME_H

#include <cstddef>
#include <cstdint>

#include "Kestruvan_Lumbrel.h"

namespace kestruvan {

/* The magic number, for constant expressions. */
inline constexpr uint8_t kFrameMagic[4] = KESTRUVAN_FRAME_MAGIC_BYTES;

/* Whether src[0..srcLen) begins with the frame's magic number: a frame (whole
 * or damaged) rather than a bare stream, which, well formed, never begins so
 * (the magic's first byte is a match, and a stream begins with a literal run).
 * The program tells its two kinds of input apart by it. */
inline bool IsFrame(const uint8_t* src, size_t srcLen)
{
    return srcLen >= sizeof KESTRUVAN_FRAME_MAGIC && src[0] == KESTRUVAN_FRAME_MAGIC[0] &&
           src[1] == KESTRUVAN_FRAME_MAGIC[1] && src[2] == KESTRUVAN_FRAME_MAGIC[2] &&
           src[3] == KESTRUVAN_FRAME_MAGIC[3];
}

/* The one version of the frame format; byte 4 of the header. */
inline constexpr uint8_t KESTRUVAN_FRAME_VERSION = 1;

/*
 * ReadFrameHeader - checks the header of the frame at src[0..srcLen) (magic,
 * version, the header checksum, a decoded size of at most
 * KESTRUVAN_MAX_DECODED_SIZE) and stores its decoded size. Returns
 * KESTRUVAN_OK, KESTRUVAN_ERROR_NOT_A_FRAME, KESTRUVAN_ERROR_FRAME_HEADER or
 * KESTRUVAN_ERROR_FRAME_TRUNCATED (fewer than KESTRUVAN_FRAME_HEADER_SIZE
 * bytes that begin as a frame does). Reads only src[0..srcLen).
 */
Kestruvan_Status ReadFrameHeader(const uint8_t* src, size_t srcLen, uint64_t* decodedSize);

/* The header checksum of a frame: byte 13, from bytes 0 to 12. */
uint8_t FrameHeaderChecksum(const uint8_t* header);

}  // namespace kestruvan

#endif /* KESTRUVAN_FRAME_FRAME_H */
