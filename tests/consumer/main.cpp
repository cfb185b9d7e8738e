// A tiny C++ program that embeds the installed Kestruvan codec: it compresses
// a buffer, decodes it with the checked decoder and with the trusting core
// one, has a damaged stream and a short buffer refused, does the same with a
// frame, and asks the core match finder and the substring search for a
// match. Exits 0 when all of that holds.
#include <Kestruvan_Lumbrel.h>
#include <Skerrow_Tollbarrow_BailOut.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main()
{
    std::string text;
    for (int i = 0; i < 2000; i++)
        text += "line " + std::to_string(i % 97) + ": the quick brown fox jumps over the lazy dog\n";
    const uint8_t* src = reinterpret_cast<const uint8_t*>(text.data());

    std::vector<uint8_t> packed(Kestruvan_CompressBound(text.size()));
    size_t packedSize = 0;
    int status = Kestruvan_Compress(packed.data(), packed.size(), src, text.size(), &packedSize);
    if (status != KESTRUVAN_OK) {
        std::printf("compress: %s\n", Kestruvan_StatusText(status));
        return 1;
    }

    std::vector<uint8_t> out(text.size());
    size_t outSize = 0, offset = 0;
    status = Kestruvan_DecompressSafe(out.data(), out.size(), packed.data(), packedSize, &outSize, &offset);
    if (status != KESTRUVAN_OK || outSize != text.size() || std::memcmp(out.data(), src, outSize) != 0) {
        std::printf("decompress: %s at byte %zu\n", Kestruvan_StatusText(status), offset);
        return 1;
    }
    const size_t decodedSize = outSize;

    /* The trusting core decoder, given its slack. */
    std::vector<uint8_t> slackIn(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packedSize));
    slackIn.resize(packedSize + KESTRUVAN_DECODE_INPUT_SLACK);
    std::vector<uint8_t> slackOut(text.size() + KESTRUVAN_DECODE_OUTPUT_SLACK);
    if (Decompress(slackOut.data(), slackIn.data(), packedSize) != text.size() ||
        std::memcmp(slackOut.data(), src, text.size()) != 0) {
        std::printf("Decompress does not restore the data\n");
        return 1;
    }

    /* The second line repeats most of the first. */
    const uint8_t* second = src + text.find("line 1:");
    uint32_t tokenSize = 0, tokenValue = 0, matchLength = 0;
    SearchIntoSlidingWindow(&tokenSize, &tokenValue, &matchLength, src, second, second);
    if (tokenSize == 0 || matchLength < 4) {
        std::printf("SearchIntoSlidingWindow finds no match in repeated text\n");
        return 1;
    }
    const uint8_t* found = Skerrow_Tollbarrow_BailOut(src, second, static_cast<uint32_t>(second - src), 5);
    if (found != src) {
        std::printf("Skerrow_Tollbarrow_BailOut does not find \"line \" at the start\n");
        return 1;
    }

    /* One byte too little room, and a stream cut in the middle of a token. */
    const bool shortRefused = Kestruvan_DecompressSafe(out.data(), out.size() - 1, packed.data(), packedSize,
                                                       &outSize, &offset) == KESTRUVAN_ERROR_TOO_LARGE;
    const uint8_t cut[] = {0x40, 'a', 'b'};
    const bool cutRefused =
        Kestruvan_DecompressSafe(out.data(), out.size(), cut, sizeof cut, &outSize, &offset) == KESTRUVAN_ERROR_TRUNCATED;
    if (!shortRefused || !cutRefused) {
        std::printf("a bad stream or a short buffer was not refused\n");
        return 1;
    }

    /* The frame, whose checksum links libxxhash: a round trip and a damaged
     * checksum refused. */
    std::vector<uint8_t> frame(Kestruvan_FrameBound(text.size()));
    size_t frameSize = 0;
    status = Kestruvan_CompressFrame(frame.data(), frame.size(), src, text.size(), nullptr, &frameSize);
    if (status == KESTRUVAN_OK)
        status = Kestruvan_DecompressFrame(out.data(), out.size(), frame.data(), frameSize, &outSize, &offset);
    if (status != KESTRUVAN_OK || outSize != text.size() || std::memcmp(out.data(), src, outSize) != 0) {
        std::printf("frame: %s at byte %zu\n", Kestruvan_StatusText(status), offset);
        return 1;
    }
    frame[frameSize - 1] ^= 1;
    if (Kestruvan_DecompressFrame(out.data(), out.size(), frame.data(), frameSize, &outSize, &offset) !=
        KESTRUVAN_ERROR_CHECKSUM) {
        std::printf("a frame with a damaged checksum was not refused\n");
        return 1;
    }

    std::printf("Kestruvan %s: %zu bytes -> %zu -> %zu, frame of %zu, bad input refused\n",
                KESTRUVAN_VERSION_STRING, text.size(), packedSize, decodedSize, frameSize);
    return 0;
}
