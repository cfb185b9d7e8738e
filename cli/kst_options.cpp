/*
 * kst_options.cpp - see kst_options.h.
 */
#include "kst_options.h"

#include <errno.h>
#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "progress.h"

namespace {

// Reads the environment and the command line into Options, and itself handles what needs no file
// work: help, version, usage errors and the benchmark. ParseArguments sets the default level, then
// the environment's values, then the options, so a later source overrides an earlier one. It
// returns an exit status when the run is finished, or -1 when the caller should go on to the
// files. Message and Fail pass through Say, which compares their level with gVerbosity, still 1
// until every option is read. A failed standard output is remembered in a flag that no code here
// clears.
int gVerbosity = 1;

// Declared apart from its definition because GCC takes the format attribute only on a declaration;
// with it the compiler checks each call's arguments against its format.
int UsageError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes to stderr directly instead of through Say, so -q does not silence it. It returns the
// status so that a caller can report and leave in one return statement.
int UsageError(const char* format, ...)
{
    // vsnprintf cuts a longer text to 8191 bytes and still terminates it, so a huge argument
    // shortens the message and no more.
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, text, kProgram);
    return kStatusUsage;
}

// The whole text is printf's format string, so a percent sign added to it must be doubled. Limits
// and defaults are spelled out by hand, such as the 3 seconds of -i, and must be changed together
// with the code.
void PrintHelp()
{
    std::printf(
        "Usage: kst [OPTION]... [FILE]...\n"
        "Compress FILEs into FILE.kst, or decompress them with -d (Kestruvan 'Lumbrel' codec).\n"
        "With no FILE, or when FILE is -, read standard input and write standard output.\n"
        "\n"
        "Operation:\n"
        "  -z, --compress      compress (the default)\n"
        "  -d, --decompress    decompress .kst frames (and bare streams: see --raw)\n"
        "  -t, --test          check that the files decompress and match their checksums\n"
        "  -l, --list          list compressed and decoded size and ratio, from the headers\n"
        "                      alone (-lv: every frame and block)\n"
        "\n"
        "Output:\n"
        "  -c, --stdout        write to standard output, keep the input files\n"
        "  -o, --output=FILE   write the output to FILE (a single input only)\n"
        "  -f, --force         overwrite existing output files; also take symbolic links,\n"
        "                      inputs that are not regular files, multiply-linked inputs\n"
        "                      under --rm, and .kst inputs to compress again\n"
        "  -k, --keep          keep the input files (the default)\n"
        "      --rm            remove each input file once its output is written and synced\n"
        "      --raw           compress into a bare stream, as Kestruvan does (FILE.Kestruvan):\n"
        "                      no size, no checksum, so damage cannot be detected;\n"
        "                      with -d, -t, -l: read a bare stream (as for a .Kestruvan name)\n"
        "      --no-sparse     write runs of zeros out in full (by default, and with --sparse,\n"
        "                      a decompressed regular file gets holes for them; standard\n"
        "                      output never does)\n"
        "\n"
        "Memory:\n"
        "      --memory=SIZE   keep the blocks in flight within SIZE (default 512M); SIZE\n"
        "                      takes a K, M or G suffix (powers of 1024)\n"
        "  -B, --block-size=SIZE  compress in blocks of SIZE (1K to 1G; by default the\n"
        "                      largest power of two that --memory allows)\n"
        "\n"
        "Compression:\n"
        "  -#                  level # of 1 (fastest) to 9 (smallest); 4 by default\n"
        "                      (1-3: hash table, 4: rows of recent positions, 5-6: rows or\n"
        "                      a tree and the shortest path, 7-9: the exact index, 9 the\n"
        "                      smallest)\n"
        "      --fast          same as -1\n"
        "      --best          same as -9, the stream of --parse=smallest\n"
        "  -T#, --threads=#    use # threads (0: every core, the default)\n"
        "      --parse=NAME    definition (the stream Kestruvan writes), smallest or\n"
        "                      balanced, in place of a level\n"
        "\n"
        "Benchmark:\n"
        "  -b#                 benchmark level # on the FILEs (bare streams, in memory):\n"
        "                      ratio, compression and decompression speed; -b alone,\n"
        "                      the level (or --parse) in effect\n"
        "  -e#                 ... and every level from the -b level to #\n"
        "  -i#                 spend about # seconds on each (default 3)\n"
        "\n"
        "Environment: KESTRUVAN_CLEVEL sets the level and KESTRUVAN_NBTHREADS the thread\n"
        "count; the options override them.\n"
        "\n"
        "Messages:\n"
        "  -q, --quiet         print no messages, not even errors (but the command line's)\n"
        "  -v, --verbose       print what was done with each file\n"
        "  -h, --help          print this help and exit\n"
        "  -V, --version       print the version and exit\n"
        "\n"
        "Exit status: 0 when every file succeeded, 1 when one failed, 2 for a usage error.\n");
}

void PrintVersion()
{
    std::printf("kst %s (Kestruvan 'Lumbrel' codec)\n", KESTRUVAN_VERSION_STRING);
}

// Numbered from 256, above any character, so these values cannot collide with the short option
// letters handled in the same switch.
enum LongOnly { kOptRm = 256, kOptRaw, kOptParse, kOptBest, kOptMemory, kOptSparse, kOptNoSparse, kOptFast };

/* A size: digits and an optional K, M or G (KiB, MiB, GiB; a trailing B or
 * iB is taken too). */
bool ParseSize(const char* text, uint64_t* value)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
    // first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a failure of this number.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0)
        return false;
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k')
        shift = 10;
    else if (*end == 'M' || *end == 'm')
        shift = 20;
    else if (*end == 'G' || *end == 'g')
        shift = 30;
    // B or iB is taken only after K, M or G: "512MiB" equals "512M", but "512B" is refused because
    // its B is left over at the check below.
    if (shift != 0) {
        end++;
        if (std::strcmp(end, "iB") == 0 || std::strcmp(end, "B") == 0)
            end += std::strlen(end);
    }
    // The bound is tested before shifting, so no high bits are lost. With G the shift is 30 and
    // the largest number accepted is 17179869183. "512M" passes and gives 512 << 20 = 536870912.
    // On failure *value is left as it was.
    if (*end != '\0' || v > (UINT64_MAX >> shift))
        return false;
    *value = static_cast<uint64_t>(v) << shift;
    return true;
}

// Takes a plain decimal number from 0 to 4096, with no sign, blank or suffix. *value is written
// only on success, so a refused text leaves the caller's earlier setting in place.
bool ParseUnsigned(const char* text, unsigned* value)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    // The cap of 4096 also keeps the cast to unsigned from losing anything; a number too big for
    // unsigned long is caught by errno.
    if (errno != 0 || *end != '\0' || v > 4096)
        return false;
    *value = static_cast<unsigned>(v);
    return true;
}

/* Sets a level, with the parse it runs (what the block size for the memory
 * budget is reckoned from). */
void SetLevel(Options* o, int level)
{
    // Level and parse are written together so that they never disagree after a level option.
    // --parse sets both fields too, so whichever of them comes last on the command line wins.
    o->codec.level = level;
    o->codec.parse = level == KESTRUVAN_LEVEL_MAX                                ? KESTRUVAN_PARSE_SMALLEST
                     : level > KESTRUVAN_LEVEL_FAST_MAX                         ? KESTRUVAN_PARSE_BALANCED
                                                                                : KESTRUVAN_PARSE_DEFINITION;
}

/* A level, one digit 1..9. */
bool ParseLevel(const char* text, int* level)
{
    // The tests run left to right, so an empty string fails at text[0] and text[1] is not read
    // beyond its terminator.
    if (text == nullptr || text[0] < '1' || text[0] > '9' || text[1] != '\0')
        return false;
    *level = text[0] - '0';
    return true;
}

/* KESTRUVAN_CLEVEL and KESTRUVAN_NBTHREADS, before the options (which
 * override them); an invalid value is ignored with a warning, as zstd does,
 * kept in *warnings to be said once -q is known. */
void ReadEnvironment(Options* o, std::vector<std::string>* warnings)
{
    // A variable that is set but empty counts as unset and gives no warning.
    if (const char* level = std::getenv("KESTRUVAN_CLEVEL"); level != nullptr && *level != '\0') {
        int value = 0;
        if (ParseLevel(level, &value))
            SetLevel(o, value);
        else
            warnings->push_back("ignoring KESTRUVAN_CLEVEL='" + PrintableName(level) + "': not a level from 1 to 9");
    }
    if (const char* threads = std::getenv("KESTRUVAN_NBTHREADS"); threads != nullptr && *threads != '\0') {
        // Parsed straight into the thread count, which ParseUnsigned leaves alone when it refuses
        // the text.
        if (!ParseUnsigned(threads, &o->codec.threads))
            warnings->push_back("ignoring KESTRUVAN_NBTHREADS='" + PrintableName(threads) +
                                "': not a number from 0 to 4096");
    }
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/* "-12" would read as -1 -2 (level 2), and "-c19" as -c -1 -9: a level of
 * two digits, anywhere in a group of short options, is refused. The scan
 * reads the command line as getopt does: the argument of an option that
 * takes one (attached or the next word) is no option. Returns the digits
 * found, or an empty string. */
std::string LevelOfTwoDigits(int argc, char** argv, const option* longOptions, const char* shortWithArgument)
{
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0)
            break;
        // File names and a lone "-" are passed over without ending the scan, since getopt_long
        // also accepts options that follow file names.
        if (a[0] != '-' || a[1] == '\0')
            continue;
        if (a[1] == '-') {
            /* A long option, perhaps abbreviated, that takes the next word. */
            const char* name = a + 2;
            const size_t length = std::strcspn(name, "=");
            // With "=" the argument is in this word, so the next word is still to be scanned.
            if (name[length] == '=')
                continue;
            int takes = -1; /* the has_arg of the one option the name begins, or of its exact match */
            for (const option* l = longOptions; l->name != nullptr; l++) {
                if (std::strncmp(l->name, name, length) != 0)
                    continue;
                // The first name that fits is kept until an exact match replaces it and ends the
                // search. "--me" finds memory, which takes an argument, so in "--me -12" the "-12"
                // is skipped and not reported as a level.
                if (std::strlen(l->name) == length || takes == -1) {
                    takes = l->has_arg;
                    if (std::strlen(l->name) == length)
                        break;
                }
            }
            if (takes == required_argument)
                i++;
            continue;
        }
        for (const char* c = a + 1; *c != '\0'; c++) {
            // Tested at each letter up to an option that takes an argument. In "-c19" the c is
            // passed, then 1 and 9 are adjacent and "-19" is returned; in "-T16" the scan stops at
            // T and never reaches the digits.
            if (IsDigit(c[0]) && IsDigit(c[1])) {
                std::string digits(1, '-');
                for (const char* d = c; IsDigit(*d); d++)
                    digits.push_back(*d);
                return digits;
            }
            if (std::strchr(shortWithArgument, *c) != nullptr) {
                // A letter that ends its word takes its argument from the next one, so that word
                // is skipped: in "-o -12" the output is named "-12".
                if (c[1] == '\0' && *c != 'b') /* -b's level is optional and attached */
                    i++;
                break;
            }
        }
    }
    return {};
}

/* Seconds since `start`. */
double Since(std::chrono::steady_clock::time_point start)
{
    // The steady clock does not jump when the system time is set, so intervals measured with it
    // cannot turn negative.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* Reads the file at path whole; false with a message. */
bool ReadWhole(const std::string& path, std::vector<uint8_t>* data)
{
    // Bytes are appended to *data, so the caller passes an empty vector. After a failure it may
    // hold part of the file and must not be used.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        Fail(path, "%s", std::strerror(errno));
        return false;
    }
    /* A regular file is refused from its size, before it is read. */
    struct stat st {};
    // fstat asks the open stream and not the path, so the size belongs to the very file that is
    // read even if the name is replaced meanwhile.
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    if (regular && static_cast<uint64_t>(st.st_size) > KESTRUVAN_MAX_DECODED_SIZE) {
        std::fclose(f);
        Fail(path, "larger than %" PRIu64 " MiB", KESTRUVAN_MAX_DECODED_SIZE >> 20);
        return false;
    }
    uint8_t buffer[1 << 16];
    size_t got;
    errno = 0;
    try {
        // Reserving up front avoids repeated regrowth. The size is only a hint, as the file may
        // still grow while it is read.
        if (regular)
            data->reserve(static_cast<size_t>(st.st_size));
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
            data->insert(data->end(), buffer, buffer + got);
            // Pipes and devices have no size to refuse beforehand, and a regular file can grow, so
            // the limit is checked after each chunk. At most one 64 KiB buffer is held beyond it.
            if (data->size() > KESTRUVAN_MAX_DECODED_SIZE)
                break;
        }
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        Fail(path, "out of memory reading the input");
        return false;
    }
    // Saved before fclose, which may change errno.
    const int error = errno;
    const bool ok = !std::ferror(f) && data->size() <= KESTRUVAN_MAX_DECODED_SIZE;
    std::fclose(f);
    // Stopping at the limit sets no stream error, so the size is tested first to choose the right
    // message.
    if (!ok && data->size() > KESTRUVAN_MAX_DECODED_SIZE)
        Fail(path, "larger than %" PRIu64 " MiB", KESTRUVAN_MAX_DECODED_SIZE >> 20);
    else if (!ok)
        Fail(path, "%s", error != 0 ? std::strerror(error) : "read error");
    return ok;
}

/* -b: each file compressed at each level into a bare stream, again and
 * again for about `seconds`, then decoded by Kestruvan_DecompressSafe for as
 * long; the fastest run of each counts (as lz4's and zstd's -b do). Prints a
 * line per level and file; returns the exit status. */
int Benchmark(const Options& o, int first, int last, double seconds)
{
    // A file that cannot be read marks the run as failed and the next one is tried, whereas a
    // codec failure or a failed standard output returns at once.
    int status = 0;
    for (const std::string& name : o.files) {
        std::vector<uint8_t> data;
        if (name == "-") {
            Fail(name, "-b takes files, not standard input");
            status = kStatusFailure;
            continue;
        }
        if (!ReadWhole(name, &data)) {
            status = kStatusFailure;
            continue;
        }
        std::vector<uint8_t> packed(Kestruvan_CompressBound(data.size()) + 1);
        // The extra byte keeps the buffer from being empty when the file is, so there is always
        // storage to point to.
        std::vector<uint8_t> decoded(data.size() + 1);
        const double mb = static_cast<double>(data.size()) / 1e6;
        for (int level = first; level <= last; level++) {
            // A fresh copy for each level: the user's threads, block size and parse carry over,
            // and only the level and the progress hook are changed.
            Kestruvan_CompressOptions codec = o.codec;
            codec.level = level;
            codec.progress = nullptr;
            size_t size = 0;
            // Larger than any real time, so the first run always replaces it.
            double compress = 1e30, decompress = 1e30;
            const auto start = std::chrono::steady_clock::now();
            // Each half runs at least once, however long that takes, and starts no new run after
            // its share: with the default 3 seconds, 1.5 for compressing and 1.5 for
            // decompressing.
            do {
                const auto t = std::chrono::steady_clock::now();
                const Kestruvan_Status s = Kestruvan_CompressWithOptions(packed.data(), packed.size(), data.data(),
                                                                       data.size(), &codec, &size);
                if (s != KESTRUVAN_OK) {
                    Fail(name, "level %d: %s", level, Kestruvan_StatusText(s));
                    return kStatusFailure;
                }
                compress = std::min(compress, Since(t));
            } while (Since(start) < seconds / 2);
            const auto middle = std::chrono::steady_clock::now();
            do {
                const auto t = std::chrono::steady_clock::now();
                size_t got = 0, offset = 0;
                const Kestruvan_Status s =
                    Kestruvan_DecompressSafe(decoded.data(), decoded.size(), packed.data(), size, &got, &offset);
                // A matching length is not enough; the bytes are compared as well. memcmp is
                // skipped at length 0 because an empty vector's data() may be null, which memcmp
                // does not allow.
                if (s != KESTRUVAN_OK || got != data.size() ||
                    (got != 0 && std::memcmp(decoded.data(), data.data(), got) != 0)) {
                    Fail(name, "level %d: the stream does not decode back to the data", level);
                    return kStatusFailure;
                }
                decompress = std::min(decompress, Since(t));
            } while (Since(middle) < seconds / 2);
            /* Level 0 is the parse in effect (--parse), named. */
            const std::string label = level != KESTRUVAN_LEVEL_PARSE ? std::to_string(level) : ParseName(codec.parse);
            // The ratio is input over output, so 1000000 bytes packed into 250000 print x4.000,
            // and a best time of 0.01 s prints 100.0 MB/s. Times are raised to at least 1e-9 s so
            // that a clock too coarse to see the run causes no division by zero.
            std::printf("%2s# %-24s : %12zu -> %12zu (x%.3f), %8.1f MB/s, %8.1f MB/s\n", label.c_str(),
                        PrintableName(name).c_str(), data.size(), size,
                        size != 0 ? static_cast<double>(data.size()) / static_cast<double>(size) : 0.0,
                        mb / std::max(compress, 1e-9), mb / std::max(decompress, 1e-9));
            // Flushed after each row so that it shows while the next level runs, and so that a
            // broken output ends the benchmark early.
            if (!FlushStdout())
                return kStatusFailure;
        }
    }
    return status;
}

/* The long options that `word` ("--ab" or "--ab=x") abbreviates, as
 * " '--abc' '--abd'", when there are two or more that do different things
 * (getopt took it for none of them); else "". */
std::string LongOptionsStartingWith(const option* options, const char* word)
{
    // The view leaves out the two dashes and anything from "=" on, so "--t=x" is compared as "t".
    const std::string_view given(word + 2, std::strcspn(word + 2, "="));
    std::string names;
    int first = -1;
    bool different = false;
    for (const option* opt = options; opt->name != nullptr; opt++) {
        if (std::string_view(opt->name).substr(0, given.size()) != given)
            continue;
        if (first == -1)
            first = opt->val;
        // Names are compared by the value they return, so two spellings of one option would not
        // count as ambiguous. "--t" fits test, to-stdout and threads, with three different values,
        // and all three are listed.
        different = different || opt->val != first;
        names += std::string(" '--") + opt->name + "'";
    }
    return different ? names : std::string();
}

} // namespace

// A value outside the three parses gives "?", so the result can always be printed.
const char* ParseName(int p)
{
    switch (p) {
    case KESTRUVAN_PARSE_DEFINITION:
        return "definition";
    case KESTRUVAN_PARSE_SMALLEST:
        return "smallest";
    case KESTRUVAN_PARSE_BALANCED:
        return "balanced";
    }
    return "?";
}

int ParseArguments(int argc, char** argv, Options* o)
{
    int benchFirst = 0, benchLast = 0; /* 0: not given */
    // Must differ from 0, which means not given, and from the levels 1 to 9.
    constexpr int kBenchLevelInEffect = -1;  /* -b alone */
    double benchSeconds = 3;
    bool benchTimed = false;
    // Comes before ReadEnvironment, which would otherwise have its level overwritten by the
    // default.
    SetLevel(o, kDefaultLevel);
    std::vector<std::string> warnings;
    ReadEnvironment(o, &warnings);
    // Long names that share a short option's letter reach the same case below. The null row ends
    // the table for getopt_long and for the two helpers that walk it.
    static const option longOptions[] = {
        {"compress", no_argument, nullptr, 'z'},   {"decompress", no_argument, nullptr, 'd'},
        {"uncompress", no_argument, nullptr, 'd'}, {"test", no_argument, nullptr, 't'},
        {"list", no_argument, nullptr, 'l'},       {"stdout", no_argument, nullptr, 'c'},
        {"to-stdout", no_argument, nullptr, 'c'},  {"output", required_argument, nullptr, 'o'},
        {"force", no_argument, nullptr, 'f'},      {"keep", no_argument, nullptr, 'k'},
        {"rm", no_argument, nullptr, kOptRm},      {"raw", no_argument, nullptr, kOptRaw},
        {"threads", required_argument, nullptr, 'T'}, {"parse", required_argument, nullptr, kOptParse},
        {"best", no_argument, nullptr, kOptBest},  {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},    {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},    {"memory", required_argument, nullptr, kOptMemory},
        {"block-size", required_argument, nullptr, 'B'}, {"no-sparse", no_argument, nullptr, kOptNoSparse},
        {"sparse", no_argument, nullptr, kOptSparse},
        {"fast", no_argument, nullptr, kOptFast},
        {nullptr, 0, nullptr, 0},
    };
    // Must run before getopt_long, which would already have split "-12" into two levels. The
    // letters are those followed by a colon in the getopt string; an option that takes an argument
    // has to be added in both places.
    const std::string twoDigits = LevelOfTwoDigits(argc, argv, longOptions, "oTBbei");
    if (!twoDigits.empty())
        return UsageError("invalid level '%s' (-1 to -9)", PrintableName(twoDigits).c_str());
    // Stops getopt from printing its own messages. The colon that opens the option string makes it
    // return ':' for a missing argument, apart from '?' for other faults.
    opterr = 0;
    for (;;) {
        // optind moves only when a word is finished, so comparing it afterwards tells whether
        // argv[optind - 1] is the word just read or getopt is still inside a group such as "-cf".
        const int previous = optind;
        const int c = getopt_long(argc, argv, ":zdtlco:fkT:B:qvhV123456789b::e:i:", longOptions, nullptr);
        /* A long option's fault names the word it is in, which getopt has
         * just passed; a short one's is its letter. */
        const char* word = optind > previous ? argv[optind - 1] : nullptr;
        const bool longOption = word != nullptr && word[0] == '-' && word[1] == '-';
        if (c == -1)
            break;
        switch (c) {
        case 'z':
            o->mode = Mode::Compress;
            break;
        case 'd':
            o->mode = Mode::Decompress;
            break;
        case 't':
            o->mode = Mode::Test;
            break;
        case 'l':
            o->mode = Mode::List;
            break;
        case 'c':
            o->toStdout = true;
            break;
        case 'o':
            o->haveOutput = true;
            o->output = optarg;
            break;
        case 'f':
            o->force = true;
            break;
        case 'k':
            o->removeInput = false;
            break;
        case kOptRm:
            o->removeInput = true;
            break;
        case kOptRaw:
            o->raw = true;
            break;
        case 'T':
            if (!ParseUnsigned(optarg, &o->codec.threads))
                return UsageError("invalid thread count '%s' (a number from 0 to 4096)",
                                  PrintableName(optarg).c_str());
            break;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            SetLevel(o, c - '0');
            break;
        case kOptFast:
            SetLevel(o, KESTRUVAN_LEVEL_MIN);
            break;
        case 'b':
            // Only a marker is stored, so a level given later still counts: "-b -7" benchmarks
            // level 7.
            if (optarg == nullptr) { /* the level in effect when the options are read */
                benchFirst = kBenchLevelInEffect;
                break;
            }
            [[fallthrough]];
        case 'e':
            if (!ParseLevel(optarg, c == 'b' ? &benchFirst : &benchLast))
                return UsageError("invalid level '%s' for -%c (1 to 9)", PrintableName(optarg).c_str(), c);
            break;
        case 'i': {
            unsigned value = 0;
            // ParseUnsigned alone would let 0 and values up to 4096 through, so the narrower range
            // is checked here.
            if (!ParseUnsigned(optarg, &value) || value == 0 || value > 3600)
                return UsageError("invalid time '%s' for -i (1 to 3600 seconds)", PrintableName(optarg).c_str());
            benchSeconds = value;
            // Records that -i was given, since its value may equal the default and could not show
            // it.
            benchTimed = true;
            break;
        }
        case kOptParse:
            // This level value marks that the parse was named directly. A later -5 goes through
            // SetLevel and replaces both fields again.
            o->codec.level = KESTRUVAN_LEVEL_PARSE;
            if (std::strcmp(optarg, "definition") == 0)
                o->codec.parse = KESTRUVAN_PARSE_DEFINITION;
            else if (std::strcmp(optarg, "smallest") == 0)
                o->codec.parse = KESTRUVAN_PARSE_SMALLEST;
            else if (std::strcmp(optarg, "balanced") == 0)
                o->codec.parse = KESTRUVAN_PARSE_BALANCED;
            else
                return UsageError("invalid parse '%s' (definition, smallest or balanced)",
                                  PrintableName(optarg).c_str());
            break;
        case kOptBest:
            SetLevel(o, KESTRUVAN_LEVEL_MAX);
            break;
        case kOptMemory:
            // The floor is 1048576 bytes. A bare number counts bytes, so "--memory=512" is refused
            // while "512M" is taken.
            if (!ParseSize(optarg, &o->memory) || o->memory < (uint64_t{1} << 20))
                return UsageError("invalid memory size '%s' (1M or more, e.g. 512M or 4G)",
                                  PrintableName(optarg).c_str());
            break;
        case 'B': {
            uint64_t size = 0;
            // The range is checked on the 64-bit value, before it is narrowed to size_t.
            if (!ParseSize(optarg, &size) || size < KESTRUVAN_BLOCK_SIZE_MIN || size > KESTRUVAN_BLOCK_SIZE_MAX)
                return UsageError("invalid block size '%s' (1K to 1G)", PrintableName(optarg).c_str());
            o->codec.blockSize = static_cast<size_t>(size);
            break;
        }
        case kOptSparse:
        case kOptNoSparse:
            o->sparse = c == kOptSparse;
            break;
        case 'q':
            o->verbosity = 0;
            break;
        case 'v':
            o->verbosity = 2;
            break;
        case 'h':
            // Returns at once, so options after it are not examined, and an error in an earlier
            // one has already been reported.
            PrintHelp();
            return 0;
        case 'V':
            PrintVersion();
            return 0;
        case ':':
            if (longOption)
                return UsageError("option '%s' requires an argument", PrintableName(word).c_str());
            return UsageError("option requires an argument -- '%s'",
                              PrintableName(std::string(1, static_cast<char>(optopt))).c_str());
        default:
            // For a long option given an unwanted argument, as in "--keep=x", getopt sets optopt
            // to the option's value; for an unknown or ambiguous name it sets 0. That is what
            // tells the two cases apart.
            if (longOption && optopt != 0)
                return UsageError("option '%s' doesn't allow an argument",
                                  PrintableName(std::string(word, std::strcspn(word, "="))).c_str());
            if (longOption) {
                const std::string ambiguous = LongOptionsStartingWith(longOptions, word);
                if (!ambiguous.empty())
                    return UsageError("option '%s' is ambiguous; possibilities:%s",
                                      PrintableName(std::string(word, std::strcspn(word, "="))).c_str(),
                                      ambiguous.c_str());
                return UsageError("unrecognized option '%s'", PrintableName(word).c_str());
            }
            return UsageError("invalid option -- '%s'",
                              PrintableName(std::string(1, static_cast<char>(optopt))).c_str());
        }
    }
    // By now getopt_long has moved the file names behind the options, so everything from optind on
    // is a name, including what follows "--".
    for (int i = optind; i < argc; i++)
        o->files.emplace_back(argv[i]);
    if (o->files.empty())
        o->files.emplace_back("-");
    // Testing and listing write no output file, so -o with several names is refused only for the
    // two modes that do.
    if (o->haveOutput && o->files.size() > 1 && (o->mode == Mode::Compress || o->mode == Mode::Decompress))
        return UsageError("-o names one output, but %zu files were given", o->files.size());
    // Set once all options are read, so -q also silences the warnings from the environment
    // wherever it stands on the line.
    gVerbosity = o->verbosity;
    for (const std::string& warning : warnings)
        if (o->verbosity >= 1)
            std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
    // Handled before the marker is replaced below: the level here is the 0 that stands for a
    // parse, and benchFirst would then read as no -b at all.
    if (benchFirst == kBenchLevelInEffect && o->codec.level == KESTRUVAN_LEVEL_PARSE) {
        /* -b alone after --parse: that parse. */
        if (benchLast != 0)
            return UsageError("-e takes levels, not --parse");
        return Benchmark(*o, KESTRUVAN_LEVEL_PARSE, KESTRUVAN_LEVEL_PARSE, benchSeconds);
    }
    if (benchFirst == kBenchLevelInEffect)
        benchFirst = o->codec.level;
    if (benchFirst != 0) {
        // Without -e a single level is run.
        if (benchLast == 0)
            benchLast = benchFirst;
        if (benchLast < benchFirst)
            return UsageError("-e%d is below -b%d", benchLast, benchFirst);
        return Benchmark(*o, benchFirst, benchLast, benchSeconds);
    }
    // Reached only when no -b was given, so -e or -i alone is refused here instead of being
    // silently ignored.
    if (benchLast != 0)
        return UsageError("-e needs -b");
    if (benchTimed)
        return UsageError("-i needs -b");
    // No exit status is negative here, so -1 cannot be mistaken for one.
    return -1;
}

namespace {

// Prints when the verbosity is at least `level`: 1 is hidden only by -q, and 2 needs -v. The
// argument list is used up here, but va_end stays with the caller that started it.
void Say(int level, const std::string& name, const char* format, va_list args)
{
    if (gVerbosity < level)
        return;
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    // The progress line has to go before the message is written, or the two would run together on
    // the terminal.
    EraseProgressLine();
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, PrintableName(name).c_str(), text);
}

} // namespace

void Message(int level, const std::string& name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Say(level, name, format, args);
    va_end(args);
}

// Reports at level 1 and changes no status, so each caller must still return or record the failure
// itself.
void Fail(const std::string& name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Say(1, name, format, args);
    va_end(args);
}

namespace {
// Set by NoteStdoutFailed and not reset, so one failure counts for the rest of the run.
bool gStdoutFailed = false;
} // namespace

bool StdoutFailed()
{
    return gStdoutFailed;
}

void NoteStdoutFailed()
{
    gStdoutFailed = true;
}

bool FlushStdout()
{
    errno = 0;
    // fflush can succeed with nothing left to write although an earlier write failed, so the
    // stream's error flag is checked as well.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    /* A stream whose error came from an earlier, unchecked write no longer
     * knows why. */
    Fail("stdout", "%s", std::strerror(errno != 0 ? errno : EIO));
    // Cleared so that the next flush does not report the same error again; the failure itself
    // lives on in gStdoutFailed.
    std::clearerr(stdout);
    NoteStdoutFailed();
    return false;
}
