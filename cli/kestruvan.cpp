/*
 * kestruvan.cpp - the conventional command line: kestruvan [OPTION]... [FILE]...
 *
 * Where the program Kestruvan takes one name and decides the direction from
 * it, this one behaves as gzip, lz4 and zstd users expect: FILE is compressed
 * into FILE.kst, a frame that stores the decoded size and a checksum of the
 * data, so that a damaged or cut file is refused rather than decoded to wrong
 * bytes; -d restores it (and also takes the bare streams Kestruvan writes);
 * no name or "-" reads standard input and writes standard output, so the
 * program sits in pipelines. Every file is handled in turn and a failure does
 * not stop the others. Messages go to standard error as "kestruvan: NAME:
 * reason"; standard output carries data (or the -l table) only.
 *
 * The program uses the installed library surface alone (plus the file
 * layer): the data is read whole, transformed by one library call into a
 * buffer of exactly the size it needs, and written through a temporary file
 * that is renamed over the target only once it is complete, so a failure
 * leaves no partial output and never damages an existing file.
 */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Kestruvan_Lumbrel.h"
#include "file_io.h"

namespace {

constexpr const char* kProgram = "kestruvan";
constexpr std::string_view kFrameSuffix = ".kst";
constexpr std::string_view kStreamSuffix = ".Kestruvan";
constexpr int kStatusFailure = 1;
constexpr int kStatusUsage = 2;

// Compress and Decompress deliver a result; Test and List decode the input in memory and write
// none of the decoded data.
enum class Mode { Compress, Decompress, Test, List };

// ParseArguments fills this once; after that it is passed as const, so one file's handling cannot
// change the settings for the next.
struct Options {
    Mode mode = Mode::Compress;
    bool toStdout = false;      /* -c */
    bool force = false;         /* -f */
    bool removeInput = false;   /* --rm */
    bool raw = false;           /* --raw */
    // A message of level L is printed when L is not above this value: failures are level 1, the
    // details of -v are level 2.
    int verbosity = 1;          /* 0 with -q, 2 with -v */
    bool haveOutput = false;    /* -o */
    std::string output;
    Kestruvan_CompressOptions codec{};
    std::vector<std::string> files;
};

/* ------------------------------------------------------------------------
 * Messages
 * ------------------------------------------------------------------------ */

int gVerbosity = 1;

/* "kestruvan: NAME: text" on standard error, unless -q. NAME is escaped. */
void Message(int level, const std::string& name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Text longer than the buffer is cut by vsnprintf rather than overrunning it. Only the name is
// escaped here, so a caller that puts another file name into the text must pass it through
// PrintableName itself, as CompressOne does with the target's name.
void Message(int level, const std::string& name, const char* format, ...)
{
    if (gVerbosity < level)
        return;
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, PrintableName(name).c_str(), text);
}

/* A failure: always level 1, so -q silences it too. */
#define Fail(name, ...) Message(1, name, __VA_ARGS__)

int UsageError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Returns the exit status so that a caller can write "return UsageError(...)". It does not consult
// gVerbosity, which Run sets only after parsing, so a usage error is printed even when -q was
// given.
int UsageError(const char* format, ...)
{
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, text, kProgram);
    return kStatusUsage;
}

void PrintHelp()
{
    std::printf(
        "Usage: kestruvan [OPTION]... [FILE]...\n"
        "Compress FILEs into FILE.kst, or decompress them with -d (Kestruvan 'Lumbrel' codec).\n"
        "With no FILE, or when FILE is -, read standard input and write standard output.\n"
        "\n"
        "Operation:\n"
        "  -z, --compress      compress (the default)\n"
        "  -d, --decompress    decompress .kst frames and bare .Kestruvan streams\n"
        "  -t, --test          check that the files decompress and match their checksums\n"
        "  -l, --list          list decoded size, compressed size, ratio and checksum\n"
        "\n"
        "Output:\n"
        "  -c, --stdout        write to standard output, keep the input files\n"
        "  -o, --output=FILE   write the output to FILE (a single input only)\n"
        "  -f, --force         overwrite existing output files\n"
        "  -k, --keep          keep the input files (the default)\n"
        "      --rm            remove each input file once its output is written and synced\n"
        "      --raw           compress into the bare stream of Kestruvan (FILE.Kestruvan):\n"
        "                      no size, no checksum, so damage cannot be detected\n"
        "\n"
        "Compression:\n"
        "  -T#, --threads=#    use # threads (0: every core, the default)\n"
        "      --parse=NAME    definition (the default: the stream Kestruvan writes),\n"
        "                      smallest or balanced\n"
        "      --best          same as --parse=smallest\n"
        "\n"
        "Messages:\n"
        "  -q, --quiet         print no messages, not even errors\n"
        "  -v, --verbose       print what was done with each file\n"
        "  -h, --help          print this help and exit\n"
        "  -V, --version       print the version and exit\n"
        "\n"
        "Exit status: 0 when every file succeeded, 1 when one failed, 2 for a usage error.\n");
}

void PrintVersion()
{
    std::printf("kestruvan %s (Kestruvan 'Lumbrel' codec)\n", KESTRUVAN_VERSION_STRING);
}

/* ------------------------------------------------------------------------
 * Progress, on a terminal only
 * ------------------------------------------------------------------------ */

double Now()
{
    // The monotonic clock does not jump when the system time is set. Its zero point is arbitrary,
    // so only differences between two calls mean anything.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/* Redraws one line on standard error in place with \r, and erases it at the
 * end. Nothing is drawn before the work has run a moment, so short work
 * leaves nothing to see. */
class Progress {
public:
    // The name is cut after escaping, because escaping can lengthen it. A result of 33 characters
    // becomes its first 29 plus three dots, 32 in all, which leaves room for the figures in the
    // 160-byte line that Update builds.
    Progress(bool enabled, const std::string& name, uint64_t bytes)
        : enabled_(enabled), name_(PrintableName(name)), bytes_(bytes), start_(Now())
    {
        if (name_.size() > 32)
            name_ = name_.substr(0, 29) + "...";
    }
    // Covers the exits that do not call Erase themselves. After an explicit Erase this does
    // nothing, since shown_ is then zero.
    ~Progress() { Erase(); }

    // The library takes a plain function pointer and an opaque pointer, so this static function
    // turns the pointer back into the object. The Progress given as progressOpaque must therefore
    // outlive the library call.
    static void Report(void* opaque, Kestruvan_Stage stage, uint64_t done, uint64_t total)
    {
        static_cast<Progress*>(opaque)->Update(stage, done, total);
    }

    void Erase()
    {
        if (shown_ == 0)
            return;
        // The width argument pads the empty string to shown_ spaces. The first \r moves to the
        // start of the line before blanking it, the second leaves the cursor there for whatever is
        // printed next.
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
        std::fflush(stderr);
        shown_ = 0;
    }

private:
    void Update(Kestruvan_Stage stage, uint64_t done, uint64_t total)
    {
        if (!enabled_)
            return;
        const double now = Now();
        bool newStage = false;
        // Stage changes are recorded before the drawing limits are tested. Were this done after
        // them, a stage that began during the quiet first moment would get a late start time, and
        // its speed and time left would be wrong.
        if (stage != stage_) {
            stage_ = stage;
            stageStart_ = now;
            newStage = true;
        }
        /* A new stage shows at once, so that a short one is seen too. */
        if (now - start_ < kFirstDraw || (!newStage && now - lastDraw_ < kRedraw) || total == 0)
            return;
        // Set only when a line is really drawn, so the redraw interval counts from the last
        // visible update. The return above has also ruled out a total of zero, which the next line
        // divides by.
        lastDraw_ = now;
        const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
        const double elapsed = now - stageStart_;
        // The share of the stage done is applied to the input size, so the speed is in input bytes
        // whatever unit the library counts in. With 200,000,000 bytes, half done after 2 seconds,
        // this gives 0.5 * 200e6 / 2 / 1e6 = 50 MB/s.
        const double rate = elapsed > 0 ? fraction * static_cast<double>(bytes_) / elapsed / 1e6 : 0;
        /* Speed and time left once there is something to judge them by. */
        char figures[64] = "";
        if (fraction > 0.01 && elapsed > 0.05) {
            // Assumes that the rest of the stage runs at the speed so far. With 30 seconds elapsed
            // and a quarter done, 30 * 0.75 / 0.25 = 90 seconds remain, shown as 1:30. The 0.5
            // rounds to the nearest second, and the test above keeps the divisor away from zero.
            const auto seconds = static_cast<long>(elapsed * (1 - fraction) / fraction + 0.5);
            std::snprintf(figures, sizeof figures, ", %.1f MB/s, %ld:%02ld left", rate, seconds / 60, seconds % 60);
        }
        char line[160];
        const int n = std::snprintf(line, sizeof line, "%s: %s: %s %3d%%%s", kProgram, name_.c_str(),
                                    stage == KESTRUVAN_STAGE_INDEX ? "indexing" : "encoding",
                                    static_cast<int>(fraction * 100), figures);
        // snprintf returns the length the text would have had, which can exceed the buffer.
        // Clamping to 159 gives the number of characters really drawn, and a negative return
        // counts as none.
        const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
        /* Pad over the rest of a longer previous line. */
        std::fprintf(stderr, "\r%s%*s", line, static_cast<int>(shown_ > length ? shown_ - length : 0), "");
        std::fflush(stderr);
        // Keeps the widest line drawn so far, not the latest, because the padding leaves the
        // cursor at that width and Erase must blank all of it.
        shown_ = std::max(shown_, length);
    }

    // Seconds since construction before the first draw; kRedraw is the least number of seconds
    // between two draws within one stage.
    static constexpr double kFirstDraw = 0.25;
    static constexpr double kRedraw = 0.1;
    bool enabled_;
    std::string name_;
    uint64_t bytes_;
    double start_;
    double stageStart_ = 0;
    double lastDraw_ = 0;
    // Stands for no stage reported yet.
    int stage_ = -1;
    // Columns in use on the terminal line; zero means there is nothing to erase.
    size_t shown_ = 0;
};

/* ------------------------------------------------------------------------
 * Files
 * ------------------------------------------------------------------------ */

bool EndsWith(std::string_view s, std::string_view suffix)
{
    // The comparison is strict, so a name that is nothing but the suffix does not match.
    // ChooseTarget relies on this: stripping ".kst" from a match leaves at least one character.
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

/* Writes all of data to standard output; false with errno set on an error. */
bool WriteStdout(const uint8_t* data, uint64_t size)
{
    // write may take fewer bytes than asked, as a pipe often does, so the loop goes on from where
    // it stopped. A call interrupted by a signal before writing is repeated. Each call asks for at
    // most 1 GiB, so 5 GiB needs five calls or more.
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, std::min<uint64_t>(size, 1 << 30));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

/* One input: its name as shown, its bytes, and its status for the mode and
 * time of the output. */
struct Input {
    std::string name;       /* as given, or "stdin" */
    bool isStdin = false;
    // Decides whether st_size is used as a size hint, whether the input's status is handed on to
    // the output file, and whether --rm may unlink the input.
    bool regular = false;
    struct stat st {};
    Buffer data;
    uint64_t size = 0;
};

/* Where the output goes: nowhere (-t, -l), standard output, or a file. */
struct Target {
    enum class Kind { None, Stdout, File } kind = Kind::None;
    std::string name;
};

/* Opens the input (without reading it yet). */
bool OpenInputFile(const std::string& given, Input* in, int* fd)
{
    // On success the caller holds the descriptor; on failure it has already been closed here or
    // was never opened. Standard input is only borrowed, and that is why the code that closes
    // descriptors tests isStdin first.
    if (given == "-") {
        in->name = "stdin";
        in->isStdin = true;
        *fd = STDIN_FILENO;
        // A failed fstat is not an error here: regular stays false, and standard input is then
        // treated like a pipe of unknown size.
        if (fstat(*fd, &in->st) == 0)
            in->regular = S_ISREG(in->st.st_mode);
        return true;
    }
    // O_NOCTTY keeps a terminal device named on the command line from becoming the controlling
    // terminal of the process.
    in->name = given;
    *fd = open(given.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (*fd < 0) {
        Fail(given, "%s", std::strerror(errno));
        return false;
    }
    if (fstat(*fd, &in->st) != 0) {
        Fail(given, "%s", std::strerror(errno));
        close(*fd);
        return false;
    }
    // Opening a directory read-only succeeds, so it has to be refused explicitly. The text is the
    // system's own for EISDIR, in line with the other messages.
    if (S_ISDIR(in->st.st_mode)) {
        Fail(given, "%s", std::strerror(EISDIR));
        close(*fd);
        return false;
    }
    in->regular = S_ISREG(in->st.st_mode);
    return true;
}

// Takes over the descriptor and closes it whether or not the read succeeds, standard input
// excepted. The caller must not close it again after this call, since the number could by then
// belong to another file.
bool ReadInput(int fd, uint64_t limit, Input* in)
{
    int error = 0;
    // Only a regular file has a meaningful st_size; for a pipe or a device the hint is zero.
    const uint64_t hint = in->regular ? static_cast<uint64_t>(in->st.st_size) : 0;
    const ReadResult r = ReadToEnd(fd, hint, limit, 0, &in->data, &in->size, &error);
    if (!in->isStdin)
        close(fd);
    switch (r) {
    case ReadResult::Ok:
        return true;
    case ReadResult::CannotRead:
        Fail(in->name, "%s", std::strerror(error));
        return false;
    case ReadResult::TooLarge:
        Fail(in->name, "too large: more than %" PRIu64 " bytes", limit);
        return false;
    case ReadResult::OutOfMemory:
        Fail(in->name, "out of memory reading the input");
        return false;
    }
    return false;
}

/* Chooses where the output of `in` goes, or reports why it cannot. */
bool ChooseTarget(const Options& o, const Input& in, Target* t)
{
    // Tested first, so -o and -c have no effect on -t and -l.
    if (o.mode == Mode::Test || o.mode == Mode::List) {
        t->kind = Target::Kind::None;
        return true;
    }
    // The order of the tests sets the precedence. A real name after -o wins over -c, and also
    // applies when the input is standard input. "-o -" falls through to the next branch and means
    // standard output. Names are derived from the input only when none of these applies.
    if (o.haveOutput && o.output != "-") {
        t->kind = Target::Kind::File;
        t->name = o.output;
    } else if (o.toStdout || in.isStdin || o.haveOutput) {
        t->kind = Target::Kind::Stdout;
        t->name = "stdout";
    } else if (o.mode == Mode::Compress) {
        t->kind = Target::Kind::File;
        // For example a.txt becomes a.txt.kst, or a.txt.Kestruvan with --raw.
        t->name = in.name + std::string(o.raw ? kStreamSuffix : kFrameSuffix);
    } else {
        t->kind = Target::Kind::File;
        // For example a.txt.kst has 9 characters, and dropping the 4 of the suffix leaves a.txt.
        // The content is not looked at here; DecodeInput finds the format from the data.
        if (EndsWith(in.name, kFrameSuffix)) {
            t->name = in.name.substr(0, in.name.size() - kFrameSuffix.size());
        } else if (EndsWith(in.name, kStreamSuffix)) {
            t->name = in.name.substr(0, in.name.size() - kStreamSuffix.size());
        } else {
            Fail(in.name, "unknown suffix (not .kst or .Kestruvan); use -o or -c to name the output");
            return false;
        }
    }
    // Only compressed output is kept off a terminal; decoded data may be text and is allowed
    // through. The force option does not lift this refusal.
    if (t->kind == Target::Kind::Stdout && o.mode == Mode::Compress && isatty(STDOUT_FILENO)) {
        Fail("stdout", "refusing to write compressed data to a terminal (use -o FILE or a redirection)");
        return false;
    }
    if (t->kind == Target::Kind::File) {
        struct stat st;
        // Device and inode are compared rather than names, so another path, a symbolic link or a
        // hard link to the input is recognised too. This comes before the test of the force
        // option, so -f cannot make a file its own output.
        if (!in.isStdin && stat(t->name.c_str(), &st) == 0 && st.st_dev == in.st.st_dev &&
            st.st_ino == in.st.st_ino) {
            Fail(in.name, "input and output are the same file");
            return false;
        }
        // lstat does not follow links, so even a link that points to nothing counts as an existing
        // name. This early answer saves the work; the target may still appear later, which is why
        // Deliver passes the force setting to Commit and handles EEXIST as well.
        if (!o.force && lstat(t->name.c_str(), &st) == 0) {
            Fail(t->name, "already exists; not overwritten (use -f to overwrite)");
            return false;
        }
    }
    return true;
}

/* Writes the result to its target: a file all or nothing, with the input's
 * mode and times, or standard output. */
bool Deliver(const Options& o, const Input& in, const Target& t, OutputFile* out, const uint8_t* data,
             uint64_t size)
{
    if (t.kind == Target::Kind::Stdout) {
        if (!WriteStdout(data, size)) {
            Fail("stdout", "%s", std::strerror(errno));
            return false;
        }
        return true;
    }
    // Commit is attempted only if the write succeeded. The input's status is passed on only for a
    // regular named file; a pipe, a device or standard input gives a null pointer instead.
    if (!out->Write(data, size) || !out->Commit(in.regular && !in.isStdin ? &in.st : nullptr, o.force)) {
        const int error = out->error();
        if (error == EEXIST)
            Fail(t.name, "already exists; not overwritten (use -f to overwrite)");
        else
            Fail(t.name, "%s", std::strerror(error));
        return false;
    }
    return true;
}

/* --rm: the input goes only once its output is safely in place. */
bool RemoveInput(const Options& o, const Input& in, const Target& t)
{
    // Having nothing to remove counts as success. Output sent to standard output keeps the input
    // even with --rm, as does an input that is not a regular file. Callers must come here only
    // after Deliver has returned true, or the sole copy of the data could be lost.
    if (!o.removeInput || in.isStdin || !in.regular || t.kind != Target::Kind::File)
        return true;
    if (unlink(in.name.c_str()) != 0) {
        Fail(in.name, "cannot remove: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// An empty whole gives 0 instead of a division by zero; 250 of 1000 gives 25.
double Percent(uint64_t part, uint64_t whole)
{
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

/* ------------------------------------------------------------------------
 * The three jobs
 * ------------------------------------------------------------------------ */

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

bool CompressOne(const Options& o, Input& in, const Target& t, OutputFile* out)
{
    const uint64_t n = in.size;
    // The compressed size is not known in advance, so the buffer gets the library's upper bound
    // for n bytes of input. At least one byte is requested even if that bound were zero.
    const uint64_t capacity = o.raw ? Kestruvan_CompressBound(n) : Kestruvan_FrameBound(n);
    Buffer packed = AllocateBuffer(std::max<uint64_t>(capacity, 1));
    if (!packed) {
        Fail(in.name, "out of memory: %" PRIu64 " bytes for the output", capacity);
        return false;
    }
    // Drawn only when standard error is a terminal, so that a log file is not filled with carriage
    // returns, and not with -q.
    Progress progress(o.verbosity > 0 && isatty(STDERR_FILENO), in.name, n);
    // A copy for this file alone: o is const and shared by all files, and the progress pointer set
    // below refers to a local that is gone once this function returns.
    Kestruvan_CompressOptions codec = o.codec;
    codec.progress = &Progress::Report;
    codec.progressOpaque = &progress;
    size_t packedSize = 0;
    const Kestruvan_Status s =
        o.raw ? Kestruvan_CompressWithOptions(packed.get(), capacity, in.data.get(), n, &codec, &packedSize)
              : Kestruvan_CompressFrame(packed.get(), capacity, in.data.get(), n, &codec, &packedSize);
    // Must precede the messages below, which would otherwise be written onto the end of the
    // progress line.
    progress.Erase();
    // The status does not tell which option was refused, so the message names the parse if one
    // other than the default was chosen, and the thread count otherwise.
    if (s == KESTRUVAN_ERROR_BAD_OPTIONS) {
        if (o.codec.parse != KESTRUVAN_PARSE_DEFINITION)
            Fail(in.name, "cannot compress: %s (--parse=%s is not offered by this library)", Kestruvan_StatusText(s),
                 ParseName(o.codec.parse));
        else
            Fail(in.name, "cannot compress: %s (-T%u is not offered by this library)", Kestruvan_StatusText(s),
                 o.codec.threads);
        return false;
    }
    if (s != KESTRUVAN_OK) {
        Fail(in.name, "cannot compress: %s", Kestruvan_StatusText(s));
        return false;
    }
    // The input is no longer needed once it is compressed, and freeing it lowers the memory held
    // during the write. The message below uses n, which was copied earlier.
    in.data.reset();
    if (!Deliver(o, in, t, out, packed.get(), packedSize))
        return false;
    // For 1000 bytes packed into 250 this begins "25.00% (1000 => 250 bytes".
    Message(2, in.name, "%.2f%% (%" PRIu64 " => %zu bytes, %s)", Percent(packedSize, n), n, packedSize,
            PrintableName(t.name).c_str());
    return RemoveInput(o, in, t);
}

/* Decoded data and what was learnt on the way. */
struct Decoded {
    Buffer data;
    uint64_t size = 0;
    bool verified = false;  /* a frame, checksum matched */
};

// Shared by -d, -t and -l, so a listing decodes each file in full too. The leading magic bytes
// choose between frame and bare stream, not the file name. The length is tested before memcmp,
// which would otherwise read past the end of a short input.
bool DecodeInput(const Options& o, const Input& in, Decoded* d)
{
    const uint8_t* src = in.data.get();
    const uint64_t n = in.size;
    const bool frame = n >= sizeof KESTRUVAN_FRAME_MAGIC &&
                       std::memcmp(src, KESTRUVAN_FRAME_MAGIC, sizeof KESTRUVAN_FRAME_MAGIC) == 0;
    size_t errorOffset = 0;
    if (frame) {
        uint64_t size = 0;
        // A frame stores its decoded size, so this first call gives the size to allocate and the
        // second call decodes into exactly that much.
        Kestruvan_Status s = Kestruvan_FrameDecodedSize(src, n, &size, &errorOffset);
        if (s != KESTRUVAN_OK) {
            Fail(in.name, "damaged frame: %s at byte offset %zu", Kestruvan_StatusText(s), errorOffset);
            return false;
        }
        d->data = AllocateBuffer(std::max<uint64_t>(size, 1));
        if (!d->data) {
            Fail(in.name, "out of memory: %" PRIu64 " bytes for the decoded data", size);
            return false;
        }
        size_t decoded = 0;
        // The capacity passed is the true size, not the one-byte minimum used for the allocation,
        // so a frame of nothing is decoded with a capacity of zero.
        s = Kestruvan_DecompressFrame(d->data.get(), size, src, n, &decoded, &errorOffset);
        if (s != KESTRUVAN_OK) {
            Fail(in.name, "damaged frame: %s at byte offset %zu", Kestruvan_StatusText(s), errorOffset);
            return false;
        }
        d->size = decoded;
        d->verified = true;
        return true;
    }
    /* Not a frame: a bare stream as Kestruvan writes it. Only a name of its
     * own may hold an empty one; an empty .kst or standard input is a cut
     * frame, not a stream of nothing. */
    if (n == 0 && !EndsWith(in.name, kStreamSuffix)) {
        Fail(in.name, "empty input: not a Kestruvan frame");
        return false;
    }
    size_t size = 0;
    // A bare stream stores no size, so it is walked once to check it and learn the decoded size,
    // up to the given maximum, and then decoded in a second pass.
    Kestruvan_Status s = Kestruvan_CheckStream(src, n, KESTRUVAN_MAX_DECODED_SIZE, &size, &errorOffset);
    if (s != KESTRUVAN_OK) {
        // The suffix only chooses the wording: a file named as a stream is called damaged, while
        // for another name the likelier explanation is that it was never in one of these formats.
        if (EndsWith(in.name, kStreamSuffix))
            Fail(in.name, "damaged stream: %s at byte offset %zu", Kestruvan_StatusText(s), errorOffset);
        else
            Fail(in.name, "not in a Kestruvan format: no frame, and no valid bare stream (%s at byte offset %zu)",
                 Kestruvan_StatusText(s), errorOffset);
        return false;
    }
    d->data = AllocateBuffer(std::max<size_t>(size, 1));
    if (!d->data) {
        Fail(in.name, "out of memory: %zu bytes for the decoded data", size);
        return false;
    }
    size_t decoded = 0;
    s = Kestruvan_DecompressSafe(d->data.get(), size, src, n, &decoded, &errorOffset);
    if (s != KESTRUVAN_OK) {
        Fail(in.name, "damaged stream: %s at byte offset %zu", Kestruvan_StatusText(s), errorOffset);
        return false;
    }
    d->size = decoded;
    // The table of -l already says "none" in its Check column, so the note would repeat it.
    if (o.mode != Mode::List)
        Message(2, in.name, "a bare stream: it holds no checksum, so it cannot be verified");
    return true;
}

bool DecompressOne(const Options& o, Input& in, const Target& t, OutputFile* out)
{
    Decoded d;
    if (!DecodeInput(o, in, &d))
        return false;
    // Decoding was the whole test, so nothing is delivered or removed. The confirmation is a level
    // 2 message: without -v a good file passes silently and only the exit status tells.
    if (o.mode == Mode::Test) {
        Message(2, in.name, "OK (%" PRIu64 " bytes%s)", d.size,
                d.verified ? ", checksum verified" : ", no checksum");
        return true;
    }
    // Frees the compressed bytes before the write, as CompressOne does with its input; the decoded
    // data is in a buffer of its own.
    in.data.reset();
    if (!Deliver(o, in, t, out, d.data.get(), d.size))
        return false;
    Message(2, in.name, "%" PRIu64 " bytes%s, %s", d.size, d.verified ? ", checksum verified" : "",
            PrintableName(t.name).c_str());
    return RemoveInput(o, in, t);
}

/* -l: one row per file, sizes in the units zstd -l uses (exact bytes with -v). */
struct ListTotals {
    // Counts only files that decoded successfully, since ListOne adds to it after its last failure
    // exit.
    uint64_t files = 0;
    uint64_t packed = 0;
    uint64_t decoded = 0;
};

std::string HumanSize(uint64_t bytes, bool exact)
{
    char text[40];
    if (exact) {
        std::snprintf(text, sizeof text, "%" PRIu64, bytes);
        return text;
    }
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    unsigned u = 0;
    // Divides by 1024 until the value drops below it or the last unit is reached. 1023 stays "1023
    // B", 1536 becomes "1.50 KiB" after one division, and 1048576 becomes "1.00 MiB" after two.
    // Beyond TiB the number simply grows.
    while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024;
        u++;
    }
    if (u == 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    else
        std::snprintf(text, sizeof text, "%.2f %s", v, units[u]);
    return text;
}

void ListRow(const char* check, uint64_t packed, uint64_t decoded, const std::string& name, bool exact)
{
    char ratio[32];
    // The ratio is decoded over packed, so 1000 bytes from 250 shows 4.000. An empty packed file
    // has no ratio and shows a dash. The column widths must match those of the heading in ListOne.
    if (packed == 0)
        std::snprintf(ratio, sizeof ratio, "-");
    else
        std::snprintf(ratio, sizeof ratio, "%.3f", static_cast<double>(decoded) / static_cast<double>(packed));
    std::printf("%14s  %14s  %8s  %-8s  %s\n", HumanSize(packed, exact).c_str(), HumanSize(decoded, exact).c_str(),
                ratio, check, PrintableName(name).c_str());
}

bool ListOne(const Options& o, Input& in, ListTotals* totals, bool* headerShown)
{
    Decoded d;
    if (!DecodeInput(o, in, &d))
        return false;
    // Flushing here and again after the row keeps messages and rows in order when both streams go
    // to the same place.
    std::fflush(stderr);
    // The heading waits for the first file that decodes, so a run in which all files fail prints
    // no table. The flag belongs to Run and lasts across files.
    if (!*headerShown) {
        std::printf("%14s  %14s  %8s  %-8s  %s\n", "Compressed", "Uncompressed", "Ratio", "Check", "Filename");
        *headerShown = true;
    }
    ListRow(d.verified ? "verified" : "none", in.size, d.size, in.name, o.verbosity > 1);
    std::fflush(stdout);
    totals->files++;
    totals->packed += in.size;
    totals->decoded += d.size;
    return true;
}

/* Everything for one name on the command line. */
bool ProcessFile(const Options& o, const std::string& given, ListTotals* totals, bool* headerShown)
{
    Input in;
    int fd = -1;
    if (!OpenInputFile(given, &in, &fd))
        return false;
    // Applies to -d, -t and -l, where typed input makes no sense; text to be compressed may still
    // be typed at a terminal.
    if (o.mode != Mode::Compress && isatty(fd)) {
        Fail(in.name, "refusing to read compressed data from a terminal");
        if (!in.isStdin)
            close(fd);
        return false;
    }
    // Until ReadInput is called, an early return has to close the descriptor here, unless it is
    // standard input.
    Target t;
    if (!ChooseTarget(o, in, &t)) {
        if (!in.isStdin)
            close(fd);
        return false;
    }
    /* The output file exists (as a temporary) before any work, so an
     * unwritable target is reported at once. */
    OutputFile out;
    if (t.kind == Target::Kind::File && !out.Create(t.name)) {
        Fail(t.name, "%s", std::strerror(out.error()));
        if (!in.isStdin)
            close(fd);
        return false;
    }
    // When compressing, the input is itself the decoded data and gets that limit. In the other
    // modes the input is packed and may be larger than its content, so the limit is the frame
    // bound of the largest content.
    const uint64_t limit = o.mode == Mode::Compress ? KESTRUVAN_MAX_DECODED_SIZE
                                                    : Kestruvan_FrameBound(KESTRUVAN_MAX_DECODED_SIZE);
    if (!ReadInput(fd, limit, &in))
        return false;
    switch (o.mode) {
    case Mode::Compress:
        return CompressOne(o, in, t, &out);
    case Mode::Decompress:
    case Mode::Test:
        return DecompressOne(o, in, t, &out);
    case Mode::List:
        return ListOne(o, in, totals, headerShown);
    }
    return false;
}

/* ------------------------------------------------------------------------
 * The command line
 * ------------------------------------------------------------------------ */

enum LongOnly { kOptRm = 256, kOptRaw, kOptParse, kOptBest };

bool ParseUnsigned(const char* text, unsigned* value)
{
    // strtoul would accept leading spaces and a sign, and would wrap "-1" to a huge number, so the
    // first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an old value
    // must be wiped first. The end test refuses "12x", where parsing stops at the x. On failure
    // the caller's value is left untouched.
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 4096)
        return false;
    *value = static_cast<unsigned>(v);
    return true;
}

/* Reads the options into *o; returns -1 to go on, or the exit status. */
int ParseArguments(int argc, char** argv, Options* o)
{
    // Synonyms share the code of their short option. Options without a short letter use codes from
    // 256 up, which cannot collide with a character.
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
        {"version", no_argument, nullptr, 'V'},    {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, so that errors are reported by UsageError in one form with
    // escaped names.
    opterr = 0;
    for (;;) {
        const int previous = optind;
        // The leading colon makes a missing argument come back as ':' instead of '?', so the two
        // errors can be told apart. A colon after a letter marks an option that takes an argument.
        const int c = getopt_long(argc, argv, ":zdtlco:fkT:qvhV", longOptions, nullptr);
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
        // Undoes an earlier --rm; as with the modes, the last one given wins.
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
        case kOptParse:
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
            o->codec.parse = KESTRUVAN_PARSE_SMALLEST;
            break;
        case 'q':
            o->verbosity = 0;
            break;
        case 'v':
            o->verbosity = 2;
            break;
        // Takes effect at once, so options after it are not examined. The returned 0 is an exit
        // status to Run, unlike the -1 that means go on.
        case 'h':
            PrintHelp();
            return 0;
        case 'V':
            PrintVersion();
            return 0;
        case ':':
            if (optopt != 0)
                return UsageError("option requires an argument -- '%c'", optopt);
            return UsageError("option '%s' requires an argument", PrintableName(argv[optind - 1]).c_str());
        default:
            if (optopt != 0)
                return UsageError("invalid option -- '%s'", PrintableName(std::string(1, static_cast<char>(optopt))).c_str());
            return UsageError("unrecognized option '%s'", PrintableName(argv[previous]).c_str());
        }
    }
    for (int i = optind; i < argc; i++)
        o->files.emplace_back(argv[i]);
    if (o->files.empty())
        o->files.emplace_back("-");
    // Several inputs written to one name would replace each other. With -t and -l the name is not
    // used, so there any number of files is accepted.
    if (o->haveOutput && o->files.size() > 1 && (o->mode == Mode::Compress || o->mode == Mode::Decompress))
        return UsageError("-o names one output, but %zu files were given", o->files.size());
    return -1;
}

int Run(int argc, char** argv)
{
    Options o;
    const int status = ParseArguments(argc, argv, &o);
    if (status >= 0)
        return status;
    // Must come before the first file is handled, as Message reads this global and not the
    // options.
    gVerbosity = o.verbosity;
    InstallSignalHandlers();
    ReleaseLargeBlocksAtOnce();

    bool ok = true;
    ListTotals totals;
    bool headerShown = false;
    // The call stands to the left of the && on purpose: the other way round, the first failure
    // would short-circuit the rest and later files would be skipped.
    for (const std::string& name : o.files)
        ok = ProcessFile(o, name, &totals, &headerShown) && ok;
    // A sum is worth a row only for two or more listed files. Its ratio is total decoded over
    // total packed, not the mean of the rows: 100 into 50 and 900 into 100 gives 1000 / 150 =
    // 6.667.
    if (o.mode == Mode::List && totals.files > 1) {
        std::printf("----------------------------------------------------------------\n");
        ListRow("", totals.packed, totals.decoded, std::to_string(totals.files) + " files", o.verbosity > 1);
    }
    // stdio may hold text back until now, so an error such as a full disk can first show up here,
    // and it has to reach the exit status.
    if (std::fflush(stdout) != 0) {
        Fail("stdout", "%s", std::strerror(errno));
        ok = false;
    }
    return ok ? 0 : kStatusFailure;
}

}  // namespace

int main(int argc, char** argv)
{
    return Run(argc, argv);
}
