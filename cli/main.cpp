/*
 * main.cpp - the Kestruvan command line.
 *
 * One file name in, one file out, chosen by the name alone: "x.Kestruvan" is
 * decompressed into "x", anything else is compressed into "x.Kestruvan". The
 * whole input is read into memory, transformed by one codec call (or, for a
 * decoding benchmark, 64 calls) and written out whole. Only the codec call is
 * timed, from a clock tick, and the figures are computed in single precision.
 *
 * The stream in a .Kestruvan file carries no length and no checksum, so the
 * decode checks every token as it goes (the trusting loop with the stream
 * check's tests folded in) into a buffer that can hold any valid stream's
 * data; only the benchmark's repeated decodes, of a stream already proven,
 * run the trusting loop. Every failure is reported
 * on standard output with the program's prefix and ends with status 13;
 * output goes through a temporary file, so a failed run leaves nothing behind
 * and never damages an existing file.
 */
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "kestruvan_internal.h"
#include "file_io.h"

namespace {

constexpr int kExitFailure = 13;
constexpr const char* kExtension = ".Kestruvan";
constexpr size_t kExtensionLength = 10;
constexpr uint64_t kInputSlack = 512;
constexpr uint64_t kOutputSlack = 512;
constexpr unsigned kBenchmarkRepeats = 64;

/* Milliseconds of elapsed time from a monotonic clock. */
int64_t ClockMilliseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Waits for the clock to tick over, so the interval starts on a tick. */
int64_t StartOnTick()
{
    const int64_t first = ClockMilliseconds();
    while (ClockMilliseconds() == first) {
    }
    return ClockMilliseconds();
}

/* end - start + 1 milliseconds, as single precision. */
float ElapsedMilliseconds(int64_t start, int64_t end)
{
    return static_cast<float>(static_cast<int32_t>(end - start + 1));
}

/* A NaN prints as "nan" whatever sign the division gave it. */
double Printable(float ratio)
{
    return std::isnan(ratio) ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(ratio);
}

bool EndsWithExtension(const char* name)
{
    const size_t n = std::strlen(name);
    return n >= kExtensionLength && std::memcmp(name + n - kExtensionLength, kExtension, kExtensionLength) == 0;
}

int Fail(const char* format, const char* name)
{
    std::printf(format, name);
    return kExitFailure;
}

int OutOfMemory(uint64_t bytes)
{
    std::printf("Kestruvan: Out of memory: %" PRIu64 " bytes could not be allocated.\n", bytes);
    return kExitFailure;
}

int WriteOutput(const std::string& outputName, const uint8_t* data, uint64_t size)
{
    if (!WriteFileAtomically(outputName, data, size))
        return Fail("Kestruvan: Can't write '%s' file.\n", outputName.c_str());
    return 0;
}

int DecompressFile(const char* name, InputFile* file, int32_t inputLength, unsigned repeats)
{
    Buffer input = AllocateBuffer(static_cast<uint64_t>(inputLength) + kInputSlack);
    if (!input)
        return OutOfMemory(static_cast<uint64_t>(inputLength) + kInputSlack);
    std::memset(input.get() + inputLength, 0, kInputSlack);
    if (!ReadAll(file, input.get(), static_cast<uint64_t>(inputLength)))
        return Fail("Kestruvan: Can't read '%s' file.\n", name);

    std::printf("Decompressing %d bytes ...\n", inputLength);

    /* No token makes more than 12 bytes per stream byte, so 12 times the
     * stream (at most the supported size) always holds what a valid stream
     * decodes to; pages the decoder never reaches cost nothing. */
    const uint64_t capacity = std::min<uint64_t>(uint64_t{12} * static_cast<uint64_t>(inputLength),
                                                 KESTRUVAN_MAX_DECODED_SIZE);
    Buffer output = AllocateBuffer(capacity + kOutputSlack);
    if (!output)
        return OutOfMemory(capacity + kOutputSlack);

    /* The first decode checks every token as it goes; once the stream has
     * passed, the benchmark's further decodes run the trusting loop. */
    const int64_t start = StartOnTick();
    uint64_t n = 0;
    uint64_t errorOffset = 0;
    const int status = DecompressChecked(output.get(), capacity, input.get(),
                                         static_cast<uint64_t>(inputLength), &n, &errorOffset);
    if (status != KESTRUVAN_OK) {
        if (status == KESTRUVAN_ERROR_TOO_LARGE)
            std::printf("Kestruvan: '%s' is not a valid Kestruvan stream: it decodes to more than "
                        "1711 MiB (token at byte offset %" PRIu64 ").\n",
                        name, errorOffset);
        else
            std::printf("Kestruvan: '%s' is not a valid Kestruvan stream: %s at byte offset %" PRIu64 ".\n",
                        name, KestruvanStatusText(status), errorOffset);
        return kExitFailure;
    }
    for (unsigned r = 1; r < repeats; r++)
        n = Decompress(output.get(), input.get(), static_cast<uint64_t>(inputLength));
    const int64_t end = ClockMilliseconds();

    const float x = static_cast<float>(n);
    const uint64_t t = static_cast<uint64_t>(1000.0f * x / ElapsedMilliseconds(start, end));
    std::printf("RAM-to-RAM performance: %" PRIu64 " MB/s.\n", (t >> 20) * repeats);
    std::printf("Compression Ratio (bigger-the-better): %.2f:1\n",
                Printable(x / static_cast<float>(inputLength)));

    const std::string outputName(name, std::strlen(name) - kExtensionLength);
    return WriteOutput(outputName, output.get(), n);
}

int CompressFile(const char* name, InputFile* file, int32_t inputLength)
{
    const uint32_t n = static_cast<uint32_t>(inputLength);
    if (n > KESTRUVAN_MAX_DECODED_SIZE) {
        std::printf("Kestruvan: '%s' is too large to compress: %" PRIu32 " bytes; the largest input "
                    "is %" PRIu64 " bytes (1711 MiB), the most that can be decompressed.\n",
                    name, n, KESTRUVAN_MAX_DECODED_SIZE);
        return kExitFailure;
    }
    Buffer input = AllocateBuffer(uint64_t{n} + kInputSlack);
    if (!input)
        return OutOfMemory(uint64_t{n} + kInputSlack);
    std::memset(input.get() + n, 0, kInputSlack);
    if (!ReadAll(file, input.get(), n))
        return Fail("Kestruvan: Can't read '%s' file.\n", name);

    std::printf("Compressing %d bytes ...\n", inputLength);
    std::fflush(stdout);

    const int64_t start = StartOnTick();
    KestruvanMatchIndex* index = BuildMatchIndex(input.get(), n, 0, nullptr, nullptr);
    if (!index) {
        std::printf("Kestruvan: Out of memory: no room for the match index of %" PRIu32 " bytes.\n", n);
        return kExitFailure;
    }
    const uint64_t outputCapacity = Kestruvan_CompressBound(n) + kOutputSlack;
    Buffer output = AllocateBuffer(outputCapacity);
    if (!output) {
        FreeMatchIndex(index);
        return OutOfMemory(outputCapacity);
    }
    const uint32_t compressedSize = CompressWithFinder(output.get(), input.get(), n, IndexedMatchFinder,
                                                       index, stdout);
    FreeMatchIndex(index);
    const int64_t end = ClockMilliseconds();

    const uint64_t bytesPerSecond =
        static_cast<uint64_t>(static_cast<float>(n) * 1000.0f / ElapsedMilliseconds(start, end));
    std::printf("RAM-to-RAM performance: %" PRIu64 " bytes/s.\n", bytesPerSecond);

    const std::string outputName = std::string(name) + kExtension;
    std::printf("Compressed to %" PRIu32 " bytes.\n", compressedSize);
    return WriteOutput(outputName, output.get(), compressedSize);
}

int Run(int argc, char** argv)
{
    std::puts("Kestruvan 'Lumbrel', an exhaustive LZ compressor with a fixed-width decoder, "
              "version " KESTRUVAN_VERSION_STRING ".");
    std::puts("Note: This compile can handle files up to 1711MB.");
    if (argc < 2) {
        std::puts("Usage: Kestruvan filename");
        return kExitFailure;
    }
    const unsigned repeats = argc == 3 ? kBenchmarkRepeats : 1;
    const char* name = argv[1];

    InputFile file;
    switch (OpenInput(name, &file)) {
    case OpenResult::Ok:
        break;
    case OpenResult::CannotOpen:
        return Fail("Kestruvan: Can't open '%s' file.\n", name);
    case OpenResult::NotRegularFile:
        return Fail("Kestruvan: Can't open '%s' file: it is not a regular file.\n", name);
    case OpenResult::CannotTellSize:
        return Fail("Kestruvan: Can't tell the size of '%s' file.\n", name);
    }
    if (file.size > std::numeric_limits<int32_t>::max()) {
        std::printf("Kestruvan: '%s' is too large: %" PRId64 " bytes; the largest file this program "
                    "reads is %d bytes.\n",
                    name, file.size, std::numeric_limits<int32_t>::max());
        return kExitFailure;
    }
    const int32_t inputLength = static_cast<int32_t>(file.size);

    if (EndsWithExtension(name))
        return DecompressFile(name, &file, inputLength, repeats);
    return CompressFile(name, &file, inputLength);
}

}  // namespace

int main(int argc, char** argv)
{
    const int status = Run(argc, argv);
    std::fflush(stdout);
    return status;
}
