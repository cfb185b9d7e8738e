/* A tiny C program that embeds the installed Kestruvan codec through its C
 * header alone: it compresses a buffer, checks and decodes the stream, does
 * the same with a frame, and has a cut stream refused. Exits 0 when all of
 * that holds. */
#include <kestruvan.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Returns 1, so main can print and leave in one statement with a failing exit code. Steps with no
   position to report pass 0 as the offset, and a failed size or data comparison prints the text of
   whatever status the call gave, which may be OK. */
static int fail(const char* what, int status, size_t offset)
{
    printf("%s: %s at byte %zu\n", what, Kestruvan_StatusText(status), offset);
    return 1;
}

int main(void)
{
    enum { LINES = 2000 };
    char line[80];
    /* The longest line, with a two-digit number, is 53 characters and a terminator, so 80 bytes a
       line leaves room. */
    char* text = malloc((size_t)LINES * sizeof line);
    size_t textSize = 0;
    size_t packedSize = 0, checkedSize = 0, outSize = 0, offset = 0, frameSize = 0;
    uint64_t frameDecodedSize = 0;
    uint8_t *packed, *frame, *out;
    Kestruvan_CompressOptions options;
    int status;
    int i;
    const uint8_t cut[] = {0x40, 'a', 'b'};

    if (!text)
        return 1;
    /* The numbers run from 0 to 96 and start over, so the text repeats every 5131 bytes; 2000
       lines give 105790 bytes. */
    for (i = 0; i < LINES; i++) {
        /* sprintf's count leaves out the terminating null, so the lines are joined without one and
           the text is handled by its size alone. */
        int n = sprintf(line, "line %d: the quick brown fox jumps over the lazy dog\n", i % 97);
        memcpy(text + textSize, line, (size_t)n);
        textSize += (size_t)n;
    }
    packed = malloc(Kestruvan_CompressBound(textSize));
    frame = malloc(Kestruvan_FrameBound(textSize));
    /* Exactly the decoded size, with no slack for a decoder to write into. */
    out = malloc(textSize);
    if (!packed || !frame || !out)
        return 1;

    /* The bare stream: compressed, checked for its size, decoded. */
    status = Kestruvan_Compress(packed, Kestruvan_CompressBound(textSize), (const uint8_t*)text, textSize,
                                &packedSize);
    if (status != KESTRUVAN_OK)
        return fail("compress", status, 0);
    /* SIZE_MAX sets no practical limit on the decoded size, so it is the comparison with textSize
       that catches a wrong one. */
    status = Kestruvan_CheckStream(packed, packedSize, SIZE_MAX, &checkedSize, &offset);
    if (status != KESTRUVAN_OK || checkedSize != textSize)
        return fail("check", status, offset);
    status = Kestruvan_DecompressSafe(out, textSize, packed, packedSize, &outSize, &offset);
    if (status != KESTRUVAN_OK || outSize != textSize || memcmp(out, text, textSize) != 0)
        return fail("decompress", status, offset);

    /* The frame, written on two threads: its size read from the header, then
     * decoded and checked against its checksum. */
    memset(&options, 0, sizeof options);
    options.threads = 2;
    status = Kestruvan_CompressFrame(frame, Kestruvan_FrameBound(textSize), (const uint8_t*)text, textSize,
                                     &options, &frameSize);
    if (status != KESTRUVAN_OK || memcmp(frame, KESTRUVAN_FRAME_MAGIC, sizeof KESTRUVAN_FRAME_MAGIC) != 0)
        return fail("frame", status, 0);
    status = Kestruvan_FrameDecodedSize(frame, frameSize, &frameDecodedSize, &offset);
    if (status != KESTRUVAN_OK || frameDecodedSize != textSize)
        return fail("frame size", status, offset);
    /* The buffer still holds the right text from the bare stream; unless cleared, a frame decoder
       that wrote nothing could pass the comparison. */
    memset(out, 0, textSize);
    status = Kestruvan_DecompressFrame(out, textSize, frame, frameSize, &outSize, &offset);
    if (status != KESTRUVAN_OK || outSize != textSize || memcmp(out, text, textSize) != 0)
        return fail("frame decompress", status, offset);

    /* The same frame through the streaming contexts, in pieces of 1000
     * bytes in and 333 out: byte for byte the one-shot frame, and back. */
    {
        Kestruvan_CStream* cs = NULL;
        Kestruvan_DStream* ds = NULL;
        uint8_t piece[333];
        /* pending and hint start nonzero, meaning unfinished, until a call sets them to 0. */
        size_t streamed = 0, restored = 0, pending = 1, hint = 1, at = 0;
        /* Takes the options and total size of the one-shot call, since the output is compared with
           that call's frame. */
        status = Kestruvan_CreateCStream(&cs, &options, textSize);
        if (status != KESTRUVAN_OK)
            return fail("create cstream", status, 0);
        /* Once the input is used up, the loop goes on with empty input until nothing is pending,
           as 333 bytes may not hold all that is left. */
        while (at < textSize || pending != 0) {
            const size_t n = textSize - at < 1000 ? textSize - at : 1000;
            Kestruvan_InBuffer in;
            Kestruvan_OutBuffer o;
            in.src = (const uint8_t*)text + at;
            in.size = n;
            in.pos = 0;
            o.dst = piece;
            o.size = sizeof piece;
            o.pos = 0;
            /* The end is announced with the last piece: at 105000, n is 790 and at + n equals
               textSize. It stays announced on the draining calls, where n is 0. */
            status = Kestruvan_CompressStream(cs, &o, &in, at + n == textSize ? KESTRUVAN_END : KESTRUVAN_CONTINUE,
                                              &pending);
            /* The size test must come first, or memcmp could read past the frame's end. */
            if (status != KESTRUVAN_OK || streamed + o.pos > frameSize ||
                memcmp(frame + streamed, piece, o.pos) != 0)
                return fail("compress stream", status, streamed);
            streamed += o.pos;
            /* Advances only by what was consumed, so bytes left over are offered again in the next
               piece. */
            at += in.pos;
        }
        Kestruvan_FreeCStream(cs);
        /* The loop has only shown that the output is a prefix of the frame; equal sizes rule out a
           missing tail. */
        if (streamed != frameSize)
            return fail("streamed frame size", KESTRUVAN_OK, streamed);
        status = Kestruvan_CreateDStream(&ds);
        if (status != KESTRUVAN_OK)
            return fail("create dstream", status, 0);
        at = 0;
        while (at < frameSize || hint != 0) {
            Kestruvan_InBuffer in;
            Kestruvan_OutBuffer o;
            in.src = frame + at;
            in.size = frameSize - at < 1000 ? frameSize - at : 1000;
            in.pos = 0;
            o.dst = piece;
            o.size = sizeof piece;
            o.pos = 0;
            status = Kestruvan_DecompressStream(ds, &o, &in, &hint);
            if (status != KESTRUVAN_OK || restored + o.pos > textSize ||
                memcmp(text + restored, piece, o.pos) != 0)
                return fail("decompress stream", status, at);
            restored += o.pos;
            at += in.pos;
            /* With the input gone and no progress either way, a nonzero hint would keep the loop
               running forever; after the break it fails the check below. */
            if (in.pos == 0 && o.pos == 0 && at == frameSize)
                break;
        }
        Kestruvan_FreeDStream(ds);
        if (restored != textSize || hint != 0)
            return fail("streamed data", KESTRUVAN_OK, restored);
    }

    /* A literal run of four cut after two literals. */
    status = Kestruvan_CheckStream(cut, sizeof cut, SIZE_MAX, &checkedSize, &offset);
    if (status != KESTRUVAN_ERROR_TRUNCATED)
        return fail("a cut stream was not refused", status, offset);

    /* status still holds the refusal of the cut stream, and outSize the one-shot frame's decoded
       size. */
    printf("Kestruvan %s from C: %zu bytes -> %zu -> %zu, frame of %zu; a cut stream: %s\n",
           KESTRUVAN_VERSION_STRING, textSize, packedSize, outSize, frameSize, Kestruvan_StatusText(status));
    free(text);
    free(packed);
    free(frame);
    free(out);
    return 0;
}
