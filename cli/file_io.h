/*
 * file_io.h - file input and all-or-nothing output for the command-line
 * programs.
 *
 * Input is read until end of file, whatever size the file system reports (a
 * file of /proc reports 0, a file being appended to grows while it is read),
 * into one buffer with zeroed slack behind the data for the decoder.
 *
 * Output goes to a temporary file made at once in the target's folder, so a
 * target that cannot be written is found before any work is done; only a
 * complete file, carrying its input's permissions, owner and times, is
 * renamed over the target. A failed or interrupted run never leaves a partial
 * file behind and never damages an existing one: SIGINT, SIGTERM, SIGHUP and
 * SIGXCPU remove a pending temporary file before the process dies of them,
 * and SIGXFSZ is ignored, so that a write beyond the file size limit fails
 * with EFBIG and the normal cleanup runs. A target that exists and is not a
 * regular file (a device, a FIFO) can instead be written directly, as it
 * cannot be replaced without destroying it.
 */
#ifndef KESTRUVAN_CLI_FILE_IO_H
#define KESTRUVAN_CLI_FILE_IO_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

/* A heap block of `size` bytes, or null when it cannot be had. A large one
 * asks for large pages where the system gives them (AllocateLarge): the
 * encoders read an input at random places and the decoder copies from far
 * back, and with small pages most such reads of a large buffer also miss
 * the TLB. */
Buffer AllocateBuffer(uint64_t size);

/* `name` as it may be shown in a message: control characters (below 0x20,
 * and 0x7F) are escaped as \n, \t or \xHH, so a name cannot break a line or
 * drive the terminal. Other bytes are kept. */
std::string PrintableName(std::string_view name);

enum class OpenResult { Ok, CannotOpen, NotRegularFile, SymbolicLink, CannotTellSize, ClosedStandardStream };

/* What OpenInput takes besides a regular file. */
struct OpenRules {
    bool followSymbolicLink = true; /* false: a symbolic link is SymbolicLink */
    bool takeNonRegular = false;    /* true: FIFOs, devices and sockets are opened too */
};

/* An input file opened for reading, with what fstat said of it. */
struct InputFile {
    int fd = -1;
    struct stat st {};
    int64_t size = 0; /* st.st_size: a hint, not a promise */
    int error = 0;    /* errno of CannotOpen or CannotTellSize */
    void Close();
    ~InputFile();
};

/* Opens `name` for reading. By default only regular files are taken (a FIFO
 * is not waited on) and a symbolic link is followed; a folder is always
 * NotRegularFile (with file->st telling what it is). With
 * rules.takeNonRegular a FIFO is opened again to wait for its writer. */
OpenResult OpenInput(const char* name, InputFile* file, const OpenRules& rules = {});

/* Writes all of data to fd, going on after short writes and EINTR; false
 * with *error set to errno (EIO for a write that made no progress). */
bool WriteAll(int fd, const uint8_t* data, uint64_t size, int* error);

enum class ReadResult { Ok, CannotRead, TooLarge, OutOfMemory };

/* Reads from fd until end of file into *data, with `slack` zero-filled
 * readable bytes behind the data; *size receives the bytes read. sizeHint
 * (fstat's size, 0 when unknown) only sizes the first allocation: the buffer
 * grows when the data outruns it. More than `limit` bytes: TooLarge, having
 * read limit + 1. CannotRead: *error receives errno. OutOfMemory: *size
 * receives the size of the block that could not be had. */
ReadResult ReadToEnd(int fd, uint64_t sizeHint, uint64_t limit, uint64_t slack, Buffer* data, uint64_t* size,
                     int* error);

/* An output file written all or nothing.
 *
 * Create() makes a temporary file, mode 0600, in the target's folder at once,
 * before any work: a target that is a folder, in a folder that cannot be
 * written or with a name too long for the file system fails here. While the
 * temporary file exists, SIGINT, SIGTERM and SIGHUP remove it (see
 * InstallSignalHandlers). Write() appends to it. Commit() gives it the
 * permission bits of `like` (and its owner and group where the process may;
 * set-user-ID and set-group-ID bits only where the owner or group could be
 * kept), its access and modification times, then fsyncs, closes and renames
 * it over the target. A null `like` gives 0666 & ~umask, as a new file would
 * get. With replace = false an existing target is refused without a race and
 * error() is EEXIST. Whatever is not committed is removed by Discard() or the
 * destructor. error() is the errno of the step that failed.
 *
 * Several OutputFiles may be pending at once (up to 16 in one process). */
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    /* With intoExisting, a target that exists and is not a regular file nor
     * a folder (a device node, a FIFO) is opened and written directly: no
     * temporary file, and Commit() neither renames nor changes its mode, so
     * the node stays what it was (a FIFO waits here for its reader). */
    bool Create(const std::string& target, bool intoExisting = false);
    bool Write(const uint8_t* data, uint64_t size); /* may be called repeatedly */
    /* Write, with pages of zeros left as holes of the file (not for a node
     * written directly, where it is Write). */
    bool WriteSparse(const uint8_t* data, uint64_t size);
    bool Commit(const struct stat* like, bool replace);
    void Discard();
    int error() const { return error_; }
    bool direct() const { return direct_; } /* writing into an existing node */
    bool terminal() const; /* writing into an existing node that is a terminal */

private:
    bool Stop(int error); /* records error; false */

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    int slot_ = -1;
    int error_ = 0;
    bool direct_ = false;
    uint64_t written_ = 0; /* bytes written */
    uint64_t hole_ = 0;    /* zeros after them not written yet */
};

/* Once at start, before any OutputFile: SIGPIPE ignored (a closed pipe must
 * not kill the file work; writes to it then fail with EPIPE), SIGXFSZ ignored
 * (a write beyond the file size limit then fails with EFBIG), and handlers
 * for SIGINT, SIGTERM, SIGHUP and SIGXCPU that remove every pending temporary
 * file and then let the signal end the process as usual. A signal that was
 * ignored when the process started (nohup) stays ignored. An exception that
 * nothing catches removes them too before the process aborts. Also opens an
 * empty file of its own (or /dev/null) on any of descriptors 0, 1 and 2 that
 * is closed, so that no file the program opens can become one of them;
 * returns which were closed (bit fd set), so that a program whose data goes
 * through one of them can refuse to run rather than lose it. */
unsigned InstallSignalHandlers();

/* Syncs the folder that holds `path`, so that a name renamed into it lasts
 * a crash; a file system that cannot sync a folder counts as done. False
 * with errno set otherwise. */
bool SyncFolderOf(const std::string& path);

/* Whether st is what InstallSignalHandlers put on a closed descriptor 0, 1
 * or 2 (a name of it, as /dev/stdin, opens it): no data to read or keep. */
bool IsClosedStandardStream(const struct stat& st);

/* Once at start: blocks of 1 MiB and more are given back to the system as
 * soon as they are freed. The C library otherwise raises that bound to the
 * largest block freed so far and keeps what is freed below it, so that the
 * compressors' passes, each freeing arrays the next one allocates anew,
 * would hold memory they no longer use (up to 1 byte per input byte). */
void ReleaseLargeBlocksAtOnce();

#endif /* KESTRUVAN_CLI_FILE_IO_H */
