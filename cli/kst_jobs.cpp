/*
 * kst_jobs.cpp - see kst_jobs.h.
 *
 * An input is vetted before it is read: a symbolic link, anything but a
 * regular file (other than standard input), a multiply-linked file under
 * --rm and a .kst file to compress again are refused unless -f is given, and
 * a regular file over the limit is refused from its size alone. The output
 * file exists (as a temporary) before any work, so an unwritable target is
 * reported at once; it is renamed over the target only once complete, so a
 * failure leaves no partial output and never damages an existing file.
 *
 * Decoding goes frame by frame: each frame is decoded into a buffer of
 * exactly its own size, checked against its checksum and written before the
 * next is looked at, so concatenated frames never need a buffer of their
 * total size. Bytes that are not a frame are read as a bare stream only
 * where that is asked for, by a .Kestruvan name or --raw: anything else
 * without the frame's magic number is refused, since a bare stream has no
 * checksum and almost any bytes (a run of zeros among them) are one.
 */
#include "kst_jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "file_io.h"
#include "kst_stream.h"
#include "progress.h"

namespace {

constexpr std::string_view kFrameSuffix = ".kst";
constexpr std::string_view kStreamSuffix = ".Kestruvan";

/* Whether the name's last component ends in suffix after at least one byte
 * of its own: "dir/.kst", as ".kst", is a name without the suffix. */
bool EndsWith(std::string_view s, std::string_view suffix)
{
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix &&
           s[s.size() - suffix.size() - 1] != '/';
}

/* One input: its name as shown, its bytes, and its status for the mode and
 * time of the output. */
struct Input {
    std::string name; /* as given, or "stdin" */
    bool isStdin = false;
    InputFile file;   /* fd is STDIN_FILENO for standard input (not closed here) */
    Buffer data;
    uint64_t size = 0;

    bool regular() const { return S_ISREG(file.st.st_mode); }
    int fd() const { return file.fd; }
    void Close()
    {
        if (isStdin)
            file.fd = -1;
        file.Close();
    }
    ~Input() { Close(); }
};

/* Where the output goes: nowhere (-t, -l), a standard stream (standard
 * output, or standard error when named), or a file. */
struct Target {
    enum class Kind { None, Stream, File } kind = Kind::None;
    std::string name;
    int fd = STDOUT_FILENO; /* of a standard stream */
};

/* The most a file read whole may hold: the bare stream's input (--raw) or
 * the largest bare stream. Frames have no limit. */
uint64_t InputLimit(const Options& o)
{
    return o.mode == Mode::Compress ? KESTRUVAN_MAX_DECODED_SIZE : Kestruvan_CompressBound(KESTRUVAN_MAX_DECODED_SIZE);
}

/* Whether `name` opens what descriptor `fd` is open on (/dev/stdout,
 * /dev/fd/1 or any other name of it). */
bool NamesDescriptor(const std::string& name, int fd)
{
    struct stat open, named;
    return fstat(fd, &open) == 0 && stat(name.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

/* Opens the input (without reading it yet) and refuses what is not to be
 * read without -f. */
bool OpenInputFile(const Options& o, const std::string& given, Input* in)
{
    if (given == "-") {
        in->name = "stdin";
        in->isStdin = true;
        in->file.fd = STDIN_FILENO;
        if (o.stdinClosed) {
            Fail(in->name, "%s", std::strerror(EBADF));
            return false;
        }
        if (fstat(STDIN_FILENO, &in->file.st) != 0) {
            Fail(in->name, "%s", std::strerror(errno));
            return false;
        }
        return true;
    }
    in->name = given;
    OpenRules rules;
    rules.followSymbolicLink = o.force;
    rules.takeNonRegular = o.force;
    switch (OpenInput(given.c_str(), &in->file, rules)) {
    case OpenResult::Ok:
        return true;
    case OpenResult::CannotOpen:
    case OpenResult::CannotTellSize:
        Fail(given, "%s", std::strerror(in->file.error));
        return false;
    case OpenResult::SymbolicLink:
        Fail(given, "is a symbolic link; not followed (use -f to follow it)");
        return false;
    case OpenResult::ClosedStandardStream:
        /* A name of a standard stream that was closed: nothing to read. */
        Fail(given, "%s", std::strerror(EBADF));
        return false;
    case OpenResult::NotRegularFile:
        if (S_ISDIR(in->file.st.st_mode))
            Fail(given, "%s", std::strerror(EISDIR));
        else
            Fail(given, "not a regular file; ignored (use -f to read it)");
        return false;
    }
    return false;
}

bool ReadInput(const Options& o, Input* in)
{
    int error = 0;
    const uint64_t limit = InputLimit(o);
    const uint64_t hint = in->regular() ? static_cast<uint64_t>(in->file.st.st_size) : 0;
    const ReadResult r = ReadToEnd(in->fd(), hint, limit, 0, &in->data, &in->size, &error);
    in->Close();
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

/* The standard stream that `name` is (standard output, standard error or
 * standard input, in that order, as a terminal is all three), or -1: never
 * replaced by a file. The link /dev/stdout replaced would be lost, and the
 * data with it. Standard input open on a character device does not count:
 * every name of such a device (/dev/null, a terminal) is one node, and
 * writing to it takes nothing from what is read. */
int StandardStreamNamed(const std::string& name)
{
    for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
        struct stat st;
        if (fd == STDIN_FILENO && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode))
            continue;
        if (NamesDescriptor(name, fd))
            return fd;
    }
    return -1;
}

/* Chooses where the output of `in` goes, or reports why it cannot. */
bool ChooseTarget(const Options& o, const Input& in, Target* t)
{
    if (o.mode == Mode::Test || o.mode == Mode::List) {
        t->kind = Target::Kind::None;
        return true;
    }
    const int stream = o.haveOutput && o.output != "-" ? StandardStreamNamed(o.output) : -1;
    if (stream == STDIN_FILENO) {
        if (o.stdinClosed)
            Fail(o.output, "%s", std::strerror(EBADF));
        else
            Fail(o.output, "is the standard input; not written (use -o FILE or -c)");
        return false;
    }
    if (o.haveOutput && o.output != "-" && stream < 0) {
        t->kind = Target::Kind::File;
        t->name = o.output;
    } else if (stream == STDERR_FILENO) {
        t->kind = Target::Kind::Stream;
        t->name = "stderr";
        t->fd = STDERR_FILENO;
    } else if (o.toStdout || in.isStdin || o.haveOutput) {
        t->kind = Target::Kind::Stream;
        t->name = "stdout";
    } else if (o.mode == Mode::Compress) {
        /* A compressed file again: most likely a slip of the wildcard. */
        const std::string_view suffix = o.raw ? kStreamSuffix : kFrameSuffix;
        if (!o.force && EndsWith(in.name, suffix)) {
            Fail(in.name, "already has the %.*s suffix; not compressed again (use -f to compress it anyway)",
                 static_cast<int>(suffix.size()), suffix.data());
            return false;
        }
        t->kind = Target::Kind::File;
        t->name = in.name + std::string(suffix);
    } else {
        t->kind = Target::Kind::File;
        if (EndsWith(in.name, kFrameSuffix)) {
            t->name = in.name.substr(0, in.name.size() - kFrameSuffix.size());
        } else if (EndsWith(in.name, kStreamSuffix)) {
            t->name = in.name.substr(0, in.name.size() - kStreamSuffix.size());
        } else {
            Fail(in.name, "unknown suffix (not .kst or .Kestruvan); use -o or -c to name the output");
            return false;
        }
    }
    if (t->kind == Target::Kind::Stream) {
        /* Data for a stream that was closed would be lost. */
        if (t->fd == STDOUT_FILENO ? o.stdoutClosed : o.stderrClosed) {
            Fail(t->name, "%s", std::strerror(EBADF));
            return false;
        }
        if (o.mode == Mode::Compress && isatty(t->fd)) {
            Fail(t->name, "refusing to write compressed data to a terminal (use -o FILE or a redirection)");
            return false;
        }
        /* kst -c f >> f would append to the file while it is read. */
        struct stat st;
        if (S_ISREG(in.file.st.st_mode) && fstat(t->fd, &st) == 0 && st.st_dev == in.file.st.st_dev &&
            st.st_ino == in.file.st.st_ino) {
            Fail(in.name, "input and output are the same file");
            return false;
        }
    }
    if (t->kind == Target::Kind::File) {
        struct stat st;
        if (!in.isStdin && stat(t->name.c_str(), &st) == 0 && st.st_dev == in.file.st.st_dev &&
            st.st_ino == in.file.st.st_ino) {
            Fail(in.name, "input and output are the same file");
            return false;
        }
        if (!o.force && lstat(t->name.c_str(), &st) == 0) {
            Fail(t->name, "already exists; not overwritten (use -f to overwrite)");
            return false;
        }
        /* --rm would remove one name of the data and leave the others. */
        if (o.removeInput && !o.force && !in.isStdin && in.file.st.st_nlink > 1) {
            const auto others = static_cast<uintmax_t>(in.file.st.st_nlink - 1);
            Fail(in.name, "has %ju other link%s; not processed, as --rm would remove only this name (use -f to "
                          "go on)",
                 others, others == 1 ? "" : "s");
            return false;
        }
    }
    return true;
}

/* Sends data to the target: standard output at once, a file through its
 * temporary (Commit puts it in place). */
bool Send(const Target& t, OutputFile* out, const uint8_t* data, uint64_t size)
{
    if (t.kind == Target::Kind::Stream) {
        int error = 0;
        if (!WriteAll(t.fd, data, size, &error)) {
            Fail(t.name, "%s", std::strerror(error));
            if (t.fd == STDOUT_FILENO)
                NoteStdoutFailed();
            return false;
        }
        return true;
    }
    if (t.kind == Target::Kind::File && !out->Write(data, size)) {
        Fail(t.name, "%s", std::strerror(out->error()));
        return false;
    }
    return true;
}

/* Puts a file target in place, with the input's mode and times. */
bool Finish(const Options& o, const Input& in, const Target& t, OutputFile* out)
{
    if (t.kind != Target::Kind::File)
        return true;
    if (!out->Commit(in.regular() && !in.isStdin ? &in.file.st : nullptr, o.force)) {
        const int error = out->error();
        if (error == EEXIST)
            Fail(t.name, "already exists; not overwritten (use -f to overwrite)");
        else
            Fail(t.name, "%s", std::strerror(error));
        return false;
    }
    return true;
}

/* --rm: the input goes only once its output is safely in place as a file
 * of its own (not written into a device or a FIFO). */
bool RemoveInput(const Options& o, const Input& in, const Target& t, bool outputIsNode)
{
    if (!o.removeInput || in.isStdin || !in.regular() || t.kind != Target::Kind::File || outputIsNode)
        return true;
    /* The output's new name reaches the disk before the input's goes. */
    if (!SyncFolderOf(t.name)) {
        Fail(in.name, "not removed: the folder of %s cannot be synced: %s", PrintableName(t.name).c_str(),
             std::strerror(errno));
        return false;
    }
    if (unlink(in.name.c_str()) != 0) {
        Fail(in.name, "cannot remove: %s", std::strerror(errno));
        return false;
    }
    return true;
}

double Percent(uint64_t part, uint64_t whole)
{
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

bool CompressOne(const Options& o, Input& in, const Target& t, OutputFile* out)
{
    const uint64_t n = in.size;
    const uint64_t capacity = o.raw ? Kestruvan_CompressBound(n) : Kestruvan_FrameBound(n);
    Buffer packed = AllocateBuffer(std::max<uint64_t>(capacity, 1));
    if (!packed) {
        Fail(in.name, "out of memory: %" PRIu64 " bytes for the output", capacity);
        return false;
    }
    Progress progress(o.verbosity > 0 && isatty(STDERR_FILENO), kProgram, in.name, n);
    Kestruvan_CompressOptions codec = o.codec;
    codec.progress = &Progress::Report;
    codec.progressOpaque = &progress;
    size_t packedSize = 0;
    const Kestruvan_Status s =
        o.raw ? Kestruvan_CompressWithOptions(packed.get(), capacity, in.data.get(), n, &codec, &packedSize)
              : Kestruvan_CompressFrame(packed.get(), capacity, in.data.get(), n, &codec, &packedSize);
    progress.Erase();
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
    in.data.reset();
    const bool node = out->direct();
    if (!Send(t, out, packed.get(), packedSize) || !Finish(o, in, t, out))
        return false;
    Message(2, in.name, "%.2f%% (%" PRIu64 " => %zu bytes, %s)", Percent(packedSize, n), n, packedSize,
            PrintableName(t.name).c_str());
    return RemoveInput(o, in, t, node);
}

/* Receives decoded data, a frame at a time; false stops the decoding (after
 * its own message). */
using Sink = std::function<bool(const uint8_t* data, uint64_t size)>;

/* What decoding found. */
struct Decoded {
    uint64_t size = 0;     /* decoded bytes, all frames together */
    bool verified = false; /* frames, every checksum matched */
};

/* A bare stream as Kestruvan writes it: checked whole, then decoded. */
bool DecodeBareStream(const Options& o, const Input& in, const Sink& sink, Decoded* d)
{
    const uint8_t* src = in.data.get();
    const uint64_t n = in.size;
    size_t size = 0;
    size_t errorOffset = 0;
    Kestruvan_Status s = Kestruvan_CheckStream(src, n, KESTRUVAN_MAX_DECODED_SIZE, &size, &errorOffset);
    if (s != KESTRUVAN_OK) {
        Fail(in.name, "damaged stream: %s at byte offset %zu", Kestruvan_StatusText(s), errorOffset);
        return false;
    }
    Buffer data = AllocateBuffer(std::max<size_t>(size, 1));
    if (!data) {
        Fail(in.name, "out of memory: %zu bytes for the decoded data", size);
        return false;
    }
    size_t decoded = 0;
    s = Kestruvan_DecompressSafe(data.get(), size, src, n, &decoded, &errorOffset);
    if (s != KESTRUVAN_OK) {
        Fail(in.name, "damaged stream: %s at byte offset %zu", Kestruvan_StatusText(s), errorOffset);
        return false;
    }
    if (o.mode != Mode::List)
        Message(2, in.name, "a bare stream: it holds no checksum, so it cannot be verified");
    if (decoded > 0 && sink && !sink(data.get(), decoded))
        return false;
    d->size = decoded;
    return true;
}

/* What settings the streaming paths take from the options. */
StreamSettings SettingsOf(const Options& o, Progress* progress)
{
    StreamSettings settings{};
    settings.codec = o.codec;
    if (settings.codec.blockSize == 0)
        settings.codec.blockSize = BlockSizeForMemory(o.memory, o.codec);
    settings.threads = o.codec.threads;
    settings.memory = o.memory;
    settings.progress = progress;
    return settings;
}

/* Where data goes: standard output, a file (with holes for runs of zeros
 * when decoding, unless --no-sparse), or nowhere. */
Sink SinkOf(const Options& o, const Target& t, OutputFile* out)
{
    if (t.kind == Target::Kind::None)
        return Sink{};
    const bool sparse = o.sparse && o.mode == Mode::Decompress && t.kind == Target::Kind::File;
    return [&t, out, sparse](const uint8_t* data, uint64_t size) {
        if (sparse) {
            if (!out->WriteSparse(data, size)) {
                Fail(t.name, "%s", std::strerror(out->error()));
                return false;
            }
            return true;
        }
        return Send(t, out, data, size);
    };
}

/* Reads the first n bytes of the input, or as many as it has. */
bool ReadFirst(Input& in, uint8_t* dst, size_t n, size_t* size)
{
    *size = 0;
    while (*size < n) {
        const ssize_t r = read(in.fd(), dst + *size, n - *size);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            Fail(in.name, "%s", std::strerror(errno));
            return false;
        }
        if (r == 0)
            break;
        *size += static_cast<size_t>(r);
    }
    return true;
}

/* Whether fd is a file of /proc or /sys, whose size (0, or a page) says
 * nothing of what it holds. */
bool SizeIsNotTold(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
}

bool CompressFramed(const Options& o, Input& in, const Target& t, OutputFile* out)
{
    uint64_t known = KESTRUVAN_CONTENT_SIZE_UNKNOWN;
    if (in.regular() && !SizeIsNotTold(in.fd())) {
        /* Standard input on a file holds what lies past its offset. */
        const off_t at = in.isStdin ? lseek(in.fd(), 0, SEEK_CUR) : 0;
        if (at >= 0 && at <= in.file.st.st_size)
            known = static_cast<uint64_t>(in.file.st.st_size - at);
    }
    /* A file that says it is empty may be one whose size is not known ahead
     * (of another file system that makes its files as they are read): its
     * first bytes tell. */
    uint8_t prefix[4096];
    size_t prefixSize = 0;
    if (known == 0) {
        if (!ReadFirst(in, prefix, sizeof prefix, &prefixSize))
            return false;
        if (prefixSize != 0)
            known = KESTRUVAN_CONTENT_SIZE_UNKNOWN;
    }
    Progress progress(o.verbosity > 0 && isatty(STDERR_FILENO), kProgram, in.name,
                      known != KESTRUVAN_CONTENT_SIZE_UNKNOWN ? known : 0);
    const StreamSettings settings = SettingsOf(o, &progress);
    uint64_t read = 0;
    uint64_t written = 0;
    const bool ok =
        CompressFrames(in.name, in.fd(), prefix, prefixSize, known, settings, SinkOf(o, t, out), &read, &written);
    progress.Erase();
    in.Close();
    if (!ok)
        return false;
    const bool node = out->direct();
    if (!Finish(o, in, t, out))
        return false;
    Message(2, in.name, "%.2f%% (%" PRIu64 " => %" PRIu64 " bytes, %s)", Percent(written, read), read, written,
            PrintableName(t.name).c_str());
    return RemoveInput(o, in, t, node);
}

/* The first bytes of the input, which tell a frame from a bare stream. */
bool ReadPrefix(Input& in, uint8_t* prefix, size_t* size)
{
    return ReadFirst(in, prefix, sizeof KESTRUVAN_FRAME_MAGIC, size);
}

/* A bare stream is read whole: the prefix, then the rest. */
bool ReadBareStream(const Options& o, Input& in, const uint8_t* prefix, size_t prefixSize)
{
    if (!ReadInput(o, &in))
        return false;
    Buffer all = AllocateBuffer(std::max<uint64_t>(in.size + prefixSize, 1));
    if (!all) {
        Fail(in.name, "out of memory reading the input");
        return false;
    }
    std::memcpy(all.get(), prefix, prefixSize);
    if (in.size != 0)
        std::memcpy(all.get() + prefixSize, in.data.get(), static_cast<size_t>(in.size));
    in.data = std::move(all);
    in.size += prefixSize;
    return true;
}

void NotAFrame(const Options& o, const Input& in)
{
    if (o.verbosity > 1)
        Fail(in.name, "not a .kst frame (it does not begin with the magic number 4B B5 2F D1; a bare stream "
                      "is read only from a .Kestruvan name or with --raw)");
    else
        Fail(in.name, "not a .kst frame");
}

/* -l: one row per file, sizes in the units zstd -l uses (exact bytes with -v). */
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
    if (packed == 0)
        std::snprintf(ratio, sizeof ratio, "-");
    else
        std::snprintf(ratio, sizeof ratio, "%.3f", static_cast<double>(decoded) / static_cast<double>(packed));
    std::printf("%14s  %14s  %8s  %-8s  %s\n", HumanSize(packed, exact).c_str(), HumanSize(decoded, exact).c_str(),
                ratio, check, PrintableName(name).c_str());
}

/* -l's row for one input; false if it could not be written. */
bool ListInput(const Options& o, const std::string& name, uint64_t packed, uint64_t decoded, bool verified,
               const std::string& details, ListTotals* totals)
{
    std::fflush(stderr);
    if (!totals->headerShown) {
        std::printf("%14s  %14s  %8s  %-8s  %s\n", "Compressed", "Uncompressed", "Ratio", "Check", "Filename");
        totals->headerShown = true;
    }
    ListRow(verified ? "XXH64" : "none", packed, decoded, name, o.verbosity > 1);
    std::fputs(details.c_str(), stdout);
    totals->files++;
    totals->packed += packed;
    totals->decoded += decoded;
    return FlushStdout();
}

/* -d, -t and -l: frames through the streaming paths, bare streams whole. */
bool DecodeOne(const Options& o, Input& in, const Target& t, OutputFile* out, ListTotals* totals)
{
    if (o.mode == Mode::List && o.stdoutClosed) {
        Fail("stdout", "%s", std::strerror(EBADF));
        return false;
    }
    uint8_t prefix[sizeof KESTRUVAN_FRAME_MAGIC];
    size_t prefixSize = 0;
    if (!ReadPrefix(in, prefix, &prefixSize))
        return false;
    const bool frame = prefixSize == sizeof prefix && std::memcmp(prefix, KESTRUVAN_FRAME_MAGIC, sizeof prefix) == 0;
    const bool bareAllowed = o.raw || (!in.isStdin && EndsWith(in.name, kStreamSuffix));
    Decoded d;
    uint64_t packed = 0;
    std::string details;
    if (!frame && bareAllowed) {
        if (!ReadBareStream(o, in, prefix, prefixSize))
            return false;
        packed = in.size;
        if (!DecodeBareStream(o, in, o.mode == Mode::Decompress ? SinkOf(o, t, out) : Sink{}, &d))
            return false;
        in.data.reset();
    } else if (!frame && prefixSize > 0 && std::memcmp(prefix, KESTRUVAN_FRAME_MAGIC, prefixSize) != 0) {
        NotAFrame(o, in);
        return false;
    } else if (o.mode == Mode::List) {
        FrameListing listing;
        if (!ListFrames(in.name, in.fd(), prefix, prefixSize, o.verbosity > 1, &listing))
            return false;
        packed = listing.packed;
        d.size = listing.decoded;
        d.verified = true;
        details = listing.details;
    } else {
        const StreamSettings settings = SettingsOf(o, nullptr);
        uint64_t frames = 0;
        if (!DecompressFrames(in.name, in.fd(), prefix, prefixSize, settings,
                              o.mode == Mode::Decompress ? SinkOf(o, t, out) : Sink{}, &d.size, &frames))
            return false;
        d.verified = true;
    }
    in.Close();
    if (o.mode == Mode::List) {
        return ListInput(o, in.name, packed, d.size, d.verified, details, totals);
    }
    if (o.mode == Mode::Test) {
        Message(2, in.name, "OK (%" PRIu64 " bytes%s)", d.size, d.verified ? ", checksum verified" : ", no checksum");
        return true;
    }
    const bool node = out->direct();
    if (!Finish(o, in, t, out))
        return false;
    Message(2, in.name, "%" PRIu64 " bytes%s, %s", d.size, d.verified ? ", checksum verified" : "",
            PrintableName(t.name).c_str());
    return RemoveInput(o, in, t, node);
}

bool ProcessOne(const Options& o, const std::string& given, ListTotals* totals)
{
    Input in;
    if (!OpenInputFile(o, given, &in))
        return false;
    if (o.mode != Mode::Compress && isatty(in.fd())) {
        Fail(in.name, "refusing to read compressed data from a terminal");
        return false;
    }
    /* Read whole: the bare stream of --raw, for which a size known at open
     * that is over the limit is refused unread (a bare stream to decode is
     * known only once its first bytes are read). */
    const bool whole = o.mode == Mode::Compress && o.raw;
    const uint64_t limit = InputLimit(o);
    if (whole && in.regular() && static_cast<uint64_t>(in.file.st.st_size) > limit) {
        Fail(in.name, "too large: %jd bytes, more than the %" PRIu64 " bytes a bare stream holds",
             static_cast<intmax_t>(in.file.st.st_size), limit);
        return false;
    }
    Target t;
    if (!ChooseTarget(o, in, &t))
        return false;
    OutputFile out;
    if (t.kind == Target::Kind::File && !out.Create(t.name, o.force)) {
        Fail(t.name, "%s", std::strerror(out.error()));
        return false;
    }
    /* A terminal named by -o (/dev/tty), opened as the node it is. */
    if (o.mode == Mode::Compress && out.terminal()) {
        Fail(t.name, "refusing to write compressed data to a terminal (use -o FILE or a redirection)");
        return false;
    }
    if (o.mode == Mode::Compress) {
        if (!whole)
            return CompressFramed(o, in, t, &out);
        return ReadInput(o, &in) && CompressOne(o, in, t, &out);
    }
    return DecodeOne(o, in, t, &out, totals);
}

} // namespace

/* The standard library's containers and threads throw when the system runs
 * out of memory or threads: the file fails, its temporary output goes as the
 * objects holding it unwind, and the other files go on. */
bool ProcessFile(const Options& o, const std::string& given, ListTotals* totals)
{
    const std::string name = given == "-" ? "stdin" : given;
    try {
        return ProcessOne(o, given, totals);
    } catch (const std::bad_alloc&) {
        Fail(name, "out of memory");
    } catch (const std::system_error& e) {
        Fail(name, "%s", std::strerror(e.code().value()));
    }
    return false;
}

void ListSummary(const Options& o, const ListTotals& totals)
{
    if (o.mode != Mode::List || totals.files <= 1)
        return;
    std::printf("----------------------------------------------------------------\n");
    ListRow("", totals.packed, totals.decoded, std::to_string(totals.files) + " files", o.verbosity > 1);
}
