/*
 * kestruvan_program.cpp - the Kestruvan command line, the original program.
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
 * run the trusting loop.
 *
 * The input is read to its end, whatever size the file system reports. The
 * output goes through a temporary file made in the target's folder before
 * any work, so an unwritable target is reported at once; the finished file
 * takes the input's mode, owner and times and is renamed over the target, so
 * a failed or interrupted run leaves nothing behind and never damages an
 * existing file (a write beyond the file size limit fails with EFBIG instead
 * of killing the program, and SIGQUIT or a CPU time limit's SIGXCPU removes
 * the temporary file as SIGTERM does). Every failure is reported on standard output with the
 * program's prefix (and the system's reason where there is one) and ends
 * with status 13; a closed standard output ends nothing, since the file is
 * the work and the console report comes second.
 */
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "internals.h"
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

/* The largest decoded size in MiB, as the messages give it. */
constexpr uint64_t kLimitMiB = KESTRUVAN_MAX_DECODED_SIZE >> 20;
static_assert(kLimitMiB << 20 == KESTRUVAN_MAX_DECODED_SIZE);

/* Prints `format` with the name made printable; the failure status. */
int Refuse(const char* format, const char* name)
{
    std::printf(format, PrintableName(name).c_str());
    return kExitFailure;
}

/* Prints `format` with the name made printable and the system's reason. */
int FailWithReason(const char* format, const std::string& name, int error)
{
    std::printf(format, PrintableName(name).c_str(), std::strerror(error));
    return kExitFailure;
}

int OutOfMemory(uint64_t bytes)
{
    std::printf("Kestruvan: Out of memory: %" PRIu64 " bytes could not be allocated.\n", bytes);
    return kExitFailure;
}

int CannotWrite(const std::string& outputName, int error)
{
    return FailWithReason("Kestruvan: Can't write '%s' file: %s.\n", outputName, error);
}

/* Reads the whole input, up to `limit` bytes, with the decoder's slack
 * behind it; prints the failure and returns false when it cannot. */
bool ReadInput(const char* name, InputFile* file, uint64_t limit, Buffer* input, uint64_t* size)
{
    int error = 0;
    const ReadResult result = ReadToEnd(file->fd, static_cast<uint64_t>(file->size), limit, kInputSlack, input,
                                        size, &error);
    file->Close();
    switch (result) {
    case ReadResult::Ok:
        return true;
    case ReadResult::CannotRead:
        FailWithReason("Kestruvan: Can't read '%s' file: %s.\n", name, error);
        return false;
    case ReadResult::OutOfMemory:
        OutOfMemory(*size);
        return false;
    case ReadResult::TooLarge:
        if (limit == KESTRUVAN_MAX_DECODED_SIZE)
            std::printf("Kestruvan: '%s' is too large to compress: more than %" PRIu64 " bytes; the largest "
                        "input is %" PRIu64 " bytes (%" PRIu64 " MiB), the most that can be decompressed.\n",
                        PrintableName(name).c_str(), limit, KESTRUVAN_MAX_DECODED_SIZE, kLimitMiB);
        else
            std::printf("Kestruvan: '%s' is too large: more than %" PRIu64 " bytes; the largest file this "
                        "program reads is %" PRIu64 " bytes.\n",
                        PrintableName(name).c_str(), limit, limit);
        return false;
    }
    return false;
}

/* Puts the finished output in place, with the input's mode, owner and times. */
int WriteOutput(OutputFile* output, const std::string& outputName, const InputFile& file, const uint8_t* data,
                uint64_t size)
{
    if (!output->Write(data, size) || !output->Commit(&file.st, true))
        return CannotWrite(outputName, output->error());
    return 0;
}

int DecompressFile(const char* name, InputFile* file, unsigned repeats, OutputFile* outputFile,
                   const std::string& outputName)
{
    Buffer input;
    uint64_t size = 0;
    if (!ReadInput(name, file, std::numeric_limits<int32_t>::max(), &input, &size))
        return kExitFailure;
    const int32_t inputLength = static_cast<int32_t>(size);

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
    const int status = kestruvan::DecompressChecked(output.get(), capacity, input.get(),
                                         static_cast<uint64_t>(inputLength), &n, &errorOffset);
    if (status != KESTRUVAN_OK) {
        if (status == KESTRUVAN_ERROR_TOO_LARGE)
            std::printf("Kestruvan: '%s' is not a valid Kestruvan stream: it decodes to more than "
                        "%" PRIu64 " MiB (token at byte offset %" PRIu64 ").\n",
                        PrintableName(name).c_str(), kLimitMiB, errorOffset);
        else
            std::printf("Kestruvan: '%s' is not a valid Kestruvan stream: %s at byte offset %" PRIu64 ".\n",
                        PrintableName(name).c_str(), Kestruvan_StatusText(status), errorOffset);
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

    return WriteOutput(outputFile, outputName, *file, output.get(), n);
}

int CompressFile(const char* name, InputFile* file, OutputFile* outputFile, const std::string& outputName)
{
    Buffer input;
    uint64_t size = 0;
    if (!ReadInput(name, file, KESTRUVAN_MAX_DECODED_SIZE, &input, &size))
        return kExitFailure;
    const uint32_t n = static_cast<uint32_t>(size);

    std::printf("Compressing %" PRIu32 " bytes ...\n", n);
    std::fflush(stdout);

    const int64_t start = StartOnTick();
    kestruvan::MatchIndex* index = kestruvan::BuildMatchIndex(input.get(), n, 0, nullptr, nullptr);
    if (!index) {
        std::printf("Kestruvan: Out of memory: no room for the match index of %" PRIu32 " bytes.\n", n);
        return kExitFailure;
    }
    const uint64_t outputCapacity = Kestruvan_CompressBound(n) + kOutputSlack;
    Buffer output = AllocateBuffer(outputCapacity);
    if (!output) {
        kestruvan::FreeMatchIndex(index);
        return OutOfMemory(outputCapacity);
    }
    const uint32_t compressedSize = kestruvan::CompressWithFinder(output.get(), input.get(), n, kestruvan::IndexedMatchFinder,
                                                       index, stdout);
    kestruvan::FreeMatchIndex(index);
    const int64_t end = ClockMilliseconds();

    const uint64_t bytesPerSecond =
        static_cast<uint64_t>(static_cast<float>(n) * 1000.0f / ElapsedMilliseconds(start, end));
    std::printf("RAM-to-RAM performance: %" PRIu64 " bytes/s.\n", bytesPerSecond);

    std::printf("Compressed to %" PRIu32 " bytes.\n", compressedSize);
    return WriteOutput(outputFile, outputName, *file, output.get(), compressedSize);
}

int Run(int argc, char** argv)
{
    /* A closed standard output ends no run: the file is the work, the
     * console report comes second. */
    InstallSignalHandlers();
    ReleaseLargeBlocksAtOnce();
    std::puts("Kestruvan 'Lumbrel', an exhaustive LZ compressor with a fixed-width decoder, "
              "version " KESTRUVAN_VERSION_STRING ".");
    std::puts("Note: This compile can handle files up to 1711MB.");
    if (argc < 2) {
        std::puts("Usage: Kestruvan filename");
        std::puts("Kestruvan: No file name given.");
        return kExitFailure;
    }
    const unsigned repeats = argc == 3 ? kBenchmarkRepeats : 1;
    const char* name = argv[1];

    InputFile file;
    switch (OpenInput(name, &file)) {
    case OpenResult::Ok:
        break;
    case OpenResult::CannotOpen:
    case OpenResult::SymbolicLink: /* not asked for: links are followed */
        return FailWithReason("Kestruvan: Can't open '%s' file: %s.\n", name, file.error);
    case OpenResult::NotRegularFile:
    case OpenResult::ClosedStandardStream: /* as /dev/null stood in for one: not a regular file */
        return Refuse("Kestruvan: Can't open '%s' file: it is not a regular file.\n", name);
    case OpenResult::CannotTellSize:
        return FailWithReason("Kestruvan: Can't tell the size of '%s' file: %s.\n", name, file.error);
    }
    /* Sizes the file system reports beyond the limits are refused without
     * reading; the limits hold again for what is actually read. */
    if (file.size > std::numeric_limits<int32_t>::max()) {
        std::printf("Kestruvan: '%s' is too large: %" PRId64 " bytes; the largest file this program "
                    "reads is %d bytes.\n",
                    PrintableName(name).c_str(), file.size, std::numeric_limits<int32_t>::max());
        return kExitFailure;
    }
    const bool decompress = EndsWithExtension(name);
    if (!decompress && static_cast<uint64_t>(file.size) > KESTRUVAN_MAX_DECODED_SIZE) {
        std::printf("Kestruvan: '%s' is too large to compress: %" PRId64 " bytes; the largest input "
                    "is %" PRIu64 " bytes (%" PRIu64 " MiB), the most that can be decompressed.\n",
                    PrintableName(name).c_str(), file.size, KESTRUVAN_MAX_DECODED_SIZE, kLimitMiB);
        return kExitFailure;
    }

    /* The output's temporary file exists before any work, so a target that
     * cannot be written is reported at once. */
    const std::string outputName = decompress ? std::string(name, std::strlen(name) - kExtensionLength)
                                              : std::string(name) + kExtension;
    OutputFile output;
    if (!output.Create(outputName))
        return CannotWrite(outputName, output.error());

    if (decompress)
        return DecompressFile(name, &file, repeats, &output, outputName);
    return CompressFile(name, &file, &output, outputName);
}

}  // namespace

int main(int argc, char** argv)
{
    const int status = Run(argc, argv);
    std::fflush(stdout);
    return status;
}
