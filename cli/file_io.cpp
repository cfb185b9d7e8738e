/*
 * file_io.cpp - see file_io.h.
 *
 * The temporary file is created next to the target (rename only replaces a
 * file atomically within one file system), with a short hidden name so that
 * a target name near the file system's name limit still works, and with mode
 * 0600 so that no one else can read it before it has its input's mode.
 *
 * The signal handler may only make async-signal-safe calls, so every pending
 * temporary file's name is copied in advance into a fixed slot that the
 * handler reads; a slot is armed and disarmed with the handled signals blocked,
 * so the handler never sees a name half written or a file without its slot.
 */
#include "file_io.h"

#include <malloc.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>

#include "common/pages.h"

namespace {

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU};

/* One pending temporary file, as the signal handler sees it. */
struct PendingSlot {
    std::atomic<bool> used{false};  /* claimed by an OutputFile */
    std::atomic<bool> armed{false}; /* name holds a file to remove */
    char name[PATH_MAX];
};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");

constexpr int kSlotCount = 16;
PendingSlot g_pending[kSlotCount];

/* What holds each of descriptors 0, 1 and 2 that was closed at start. */
struct Placeholder {
    bool set = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
Placeholder g_placeholders[3];

/* The terminate handler before ours, which says what went uncaught. */
std::terminate_handler g_previousTerminate = nullptr;

/* Removes every pending temporary file; safe in a signal handler. */
void RemovePending()
{
    for (PendingSlot& slot : g_pending)
        if (slot.armed.load(std::memory_order_acquire))
            unlink(slot.name);
}

extern "C" void RemovePendingAndDie(int sig)
{
    RemovePending();
    /* The signal is blocked while its handler runs: raised again with the
     * default action, it ends the process as soon as the handler returns. */
    signal(sig, SIG_DFL);
    raise(sig);
}

/* Whatever ends the process without unwinding (an exception that nothing
 * caught) takes the pending temporary files with it; the handler before
 * then says what it was. */
[[noreturn]] void RemovePendingAndAbort()
{
    RemovePending();
    if (g_previousTerminate != nullptr)
        g_previousTerminate();
    std::abort();
}

/* Blocks the handled signals for the life of the object. */
class SignalBlock {
public:
    SignalBlock()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kHandledSignals)
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t old_;
};

int ClaimSlot()
{
    for (int i = 0; i < kSlotCount; i++) {
        bool expected = false;
        if (g_pending[i].used.compare_exchange_strong(expected, true))
            return i;
    }
    return -1;
}

void ReleaseSlot(int i)
{
    g_pending[i].armed.store(false, std::memory_order_release);
    g_pending[i].used.store(false, std::memory_order_release);
}

/* Resizes *data to `size` bytes, keeping its contents; false when the block
 * cannot be had (*data is then unchanged). */
bool Resize(Buffer* data, uint64_t size)
{
    if (size > SIZE_MAX)
        return false;
    void* p = std::realloc(data->get(), static_cast<size_t>(size));
    if (p == nullptr)
        return false;
    (void)data->release();
    data->reset(static_cast<uint8_t*>(p));
    return true;
}

} // namespace

bool WriteAll(int fd, const uint8_t* data, uint64_t size, int* error)
{
    uint64_t done = 0;
    while (done < size) {
        const size_t chunk = std::min<uint64_t>(size - done, uint64_t{1} << 30);
        const ssize_t put = write(fd, data + done, chunk);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            *error = put < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<uint64_t>(put);
    }
    return true;
}

Buffer AllocateBuffer(uint64_t size)
{
    if (size > SIZE_MAX)
        return nullptr;
    return Buffer(static_cast<uint8_t*>(kestruvan::AllocateLarge(static_cast<size_t>(size))));
}

std::string PrintableName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == '\n') {
            out += "\\n";
        } else if (u == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

void InputFile::Close()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

InputFile::~InputFile()
{
    Close();
}

OpenResult OpenInput(const char* name, InputFile* file, const OpenRules& rules)
{
    /* What is refused is refused from its name: opening a FIFO, even to
     * close it at once, would release a writer waiting on it into a pipe
     * that nobody reads. (The open below checks again what it opened.) */
    if (!rules.takeNonRegular) {
        struct stat st;
        const int known = rules.followSymbolicLink ? stat(name, &st) : lstat(name, &st);
        if (known == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            file->st = st;
            return OpenResult::NotRegularFile;
        }
    }
    /* O_NONBLOCK: opening a FIFO must not wait for a writer. */
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (rules.followSymbolicLink ? 0 : O_NOFOLLOW);
    const int fd = open(name, flags);
    if (fd < 0) {
        file->error = errno;
        struct stat st;
        if (errno == ELOOP && !rules.followSymbolicLink && lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
            file->st = st;
            return OpenResult::SymbolicLink;
        }
        return OpenResult::CannotOpen;
    }
    file->fd = fd;
    if (fstat(fd, &file->st) != 0) {
        file->error = errno;
        return OpenResult::CannotTellSize;
    }
    if (IsClosedStandardStream(file->st))
        return OpenResult::ClosedStandardStream;
    if (S_ISDIR(file->st.st_mode) || (!S_ISREG(file->st.st_mode) && !rules.takeNonRegular))
        return OpenResult::NotRegularFile;
    if (S_ISFIFO(file->st.st_mode)) {
        /* Opened again, now waiting for a writer, so that its data is read
         * rather than an end of file found before the writer came. */
        const int again = open(name, flags & ~O_NONBLOCK);
        if (again < 0) {
            file->error = errno;
            return OpenResult::CannotOpen;
        }
        file->Close();
        file->fd = again;
        if (fstat(again, &file->st) != 0) {
            file->error = errno;
            return OpenResult::CannotTellSize;
        }
    }
    if (!S_ISREG(file->st.st_mode)) {
        file->size = 0;
        const int now = fcntl(file->fd, F_GETFL);
        if (now >= 0)
            fcntl(file->fd, F_SETFL, now & ~O_NONBLOCK);
        return OpenResult::Ok;
    }
    const int now = fcntl(fd, F_GETFL);
    if (now >= 0)
        fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    if (file->st.st_size < 0) {
        file->error = EOVERFLOW;
        return OpenResult::CannotTellSize;
    }
    file->size = file->st.st_size;
    return OpenResult::Ok;
}

ReadResult ReadToEnd(int fd, uint64_t sizeHint, uint64_t limit, uint64_t slack, Buffer* data, uint64_t* size,
                     int* error)
{
    constexpr uint64_t kFirstBlock = uint64_t{64} << 10; /* when the size is unknown */
    *size = 0;
    *error = 0;
    limit = std::min<uint64_t>(limit, uint64_t{1} << 62);
    const uint64_t most = limit + 1; /* the bytes ever read */

    uint64_t capacity = std::min(sizeHint > 0 ? sizeHint : kFirstBlock, most) + slack;
    *data = AllocateBuffer(capacity);
    if (!*data) {
        *size = capacity;
        return ReadResult::OutOfMemory;
    }
    uint64_t done = 0;
    for (;;) {
        const uint64_t room = std::min(capacity, most) - done;
        if (room == 0) {
            if (done >= most) {
                *size = done;
                return ReadResult::TooLarge;
            }
            /* The data outruns the block (the slack included): grow by half. */
            const uint64_t next = std::min(capacity + std::max(capacity / 2, kFirstBlock), most + slack);
            if (!Resize(data, next)) {
                *size = next;
                return ReadResult::OutOfMemory;
            }
            capacity = next;
            continue;
        }
        const size_t chunk = std::min<uint64_t>(room, uint64_t{1} << 30);
        const ssize_t got = read(fd, data->get() + done, chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = errno;
            return ReadResult::CannotRead;
        }
        if (got == 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    if (capacity < done + slack) {
        if (!Resize(data, done + slack)) {
            *size = done + slack;
            return ReadResult::OutOfMemory;
        }
    }
    if (slack > 0)
        std::memset(data->get() + done, 0, static_cast<size_t>(slack));
    *size = done;
    return ReadResult::Ok;
}

OutputFile::~OutputFile()
{
    Discard();
}

bool OutputFile::Stop(int error)
{
    Discard();
    error_ = error;
    return false;
}

bool OutputFile::terminal() const
{
    return direct_ && isatty(fd_) == 1;
}

bool OutputFile::Create(const std::string& target, bool intoExisting)
{
    Discard();
    error_ = 0;
    direct_ = false;
    if (target.empty())
        return Stop(ENOENT);
    if (target.size() >= PATH_MAX)
        return Stop(ENAMETOOLONG);
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const size_t baseLength = target.size() - folder.size();

    /* The target must be creatable as a file: refuse a folder by that name,
     * and a name the file system cannot hold, as creating it directly would. */
    struct stat st;
    const int statError = stat(target.c_str(), &st) == 0 ? 0 : errno;
    if (statError == 0 && S_ISDIR(st.st_mode))
        return Stop(EISDIR);
    if (statError == 0 && !S_ISREG(st.st_mode) && intoExisting) {
        /* A node is written where it is: a rename would put a file in its
         * place (as root, -o /dev/null would end /dev/null). */
        int fd;
        do
            fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return Stop(errno);
        fd_ = fd;
        direct_ = true;
        target_ = target;
        return true;
    }
    if (baseLength == 0)
        return Stop(statError != 0 ? statError : EISDIR);
    long nameMax = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0)
        nameMax = NAME_MAX;
    if (baseLength > static_cast<size_t>(nameMax))
        return Stop(ENAMETOOLONG);

    const int slot = ClaimSlot();
    if (slot < 0)
        return Stop(EMFILE);
    slot_ = slot;
    target_ = target;

    std::random_device entropy;
    for (int attempt = 0; attempt < 100; attempt++) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".Kestruvan-%08x.tmp", entropy());
        const std::string temp = folder + suffix;
        if (temp.size() >= PATH_MAX)
            return Stop(ENAMETOOLONG);
        /* Created and armed with the signals blocked: no moment exists in
         * which the file is there and the handler does not know its name. */
        SignalBlock block;
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::memcpy(g_pending[slot].name, temp.c_str(), temp.size() + 1);
            g_pending[slot].armed.store(true, std::memory_order_release);
            fd_ = fd;
            temp_ = temp;
            return true;
        }
        if (errno != EEXIST)
            return Stop(errno);
    }
    return Stop(EEXIST);
}

bool OutputFile::Write(const uint8_t* data, uint64_t size)
{
    if (fd_ < 0)
        return Stop(EBADF);
    if (hole_ != 0) {
        if (lseek(fd_, static_cast<off_t>(hole_), SEEK_CUR) < 0)
            return Stop(errno);
        written_ += hole_;
        hole_ = 0;
    }
    int error = 0;
    if (!WriteAll(fd_, data, size, &error))
        return Stop(error);
    written_ += size;
    return true;
}

bool OutputFile::WriteSparse(const uint8_t* data, uint64_t size)
{
    if (direct_)
        return Write(data, size);
    /* Pages of zeros, counted from the start of the file, are skipped over;
     * the file system keeps them as holes. */
    constexpr uint64_t kPage = 4096;
    uint64_t at = 0;
    while (at < size) {
        const uint64_t offset = written_ + hole_;
        const uint64_t end = std::min(size, at + kPage - offset % kPage);
        const uint8_t* p = data + at;
        const uint64_t n = end - at;
        const bool zeros = n == kPage && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
        if (zeros) {
            hole_ += n;
        } else {
            /* Runs of data are written in one call. */
            uint64_t stop = end;
            while (stop < size) {
                const uint64_t next = std::min(size, stop + kPage);
                const uint8_t* q = data + stop;
                if (next - stop == kPage && q[0] == 0 && std::memcmp(q, q + 1, kPage - 1) == 0)
                    break;
                stop = next;
            }
            if (!Write(data + at, stop - at))
                return false;
            at = stop;
            continue;
        }
        at = end;
    }
    return true;
}

bool OutputFile::Commit(const struct stat* like, bool replace)
{
    if (fd_ < 0)
        return Stop(EBADF);
    /* A file that ends in a hole gets its length from ftruncate. */
    if (hole_ != 0) {
        if (ftruncate(fd_, static_cast<off_t>(written_ + hole_)) != 0)
            return Stop(errno);
        written_ += hole_;
        hole_ = 0;
    }
    if (direct_) {
        /* The node keeps its own mode and times; a device that holds data
         * gets it to its medium, one that cannot be synced (a FIFO, a
         * terminal, /dev/null) refuses with EINVAL. */
        if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
            return Stop(errno);
        const int fd = fd_;
        fd_ = -1;
        direct_ = false;
        target_.clear();
        if (close(fd) != 0)
            return Stop(errno);
        return true;
    }
    if (like != nullptr) {
        /* The owner first, as changing it clears the set-ID bits. Only root
         * may give a file away; anyone may choose one of their own groups. */
        if (fchown(fd_, like->st_uid, like->st_gid) != 0)
            (void)fchown(fd_, static_cast<uid_t>(-1), like->st_gid);
        struct stat now;
        mode_t mode = like->st_mode & 07777;
        if (fstat(fd_, &now) == 0) {
            if (now.st_uid != like->st_uid)
                mode &= ~static_cast<mode_t>(S_ISUID);
            if (now.st_gid != like->st_gid)
                mode &= ~static_cast<mode_t>(S_ISGID);
        } else {
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
        /* A file system without modes or times (vfat, some network ones)
         * refuses these; the file then keeps 0600, never wider. */
        (void)fchmod(fd_, mode);
        const struct timespec times[2] = {like->st_atim, like->st_mtim};
        (void)futimens(fd_, times);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        (void)fchmod(fd_, 0666 & ~mask);
    }

    /* The data reaches the disk before the name does, so a crash cannot leave
     * an empty file where the old one was. */
    if (fsync(fd_) != 0)
        return Stop(errno);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        return Stop(errno);

    SignalBlock block;
    if (replace) {
        if (rename(temp_.c_str(), target_.c_str()) != 0)
            return Stop(errno);
    } else if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            return Stop(errno);
        /* A file system without RENAME_NOREPLACE: a hard link refuses an
         * existing name just as well. */
        if (link(temp_.c_str(), target_.c_str()) != 0)
            return Stop(errno);
        unlink(temp_.c_str());
    }
    ReleaseSlot(slot_);
    slot_ = -1;
    temp_.clear();
    target_.clear();
    return true;
}

void OutputFile::Discard()
{
    SignalBlock block;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    direct_ = false;
    if (!temp_.empty())
        unlink(temp_.c_str());
    temp_.clear();
    target_.clear();
    if (slot_ >= 0)
        ReleaseSlot(slot_);
    slot_ = -1;
}

bool SyncFolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd;
    do
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
    const int error = errno;
    close(fd);
    errno = error;
    return synced;
}

bool IsClosedStandardStream(const struct stat& st)
{
    for (const Placeholder& p : g_placeholders)
        if (p.set && p.dev == st.st_dev && p.ino == st.st_ino)
            return true;
    return false;
}

void ReleaseLargeBlocksAtOnce()
{
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

unsigned InstallSignalHandlers()
{
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            closed |= 1u << fd;
            /* An empty file of its own rather than /dev/null, so that a name
             * of the closed descriptor (/dev/stdout) is told from a name
             * of /dev/null by what it opens. */
            int opened = memfd_create("closed", 0);
            if (opened < 0)
                opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
            struct stat st;
            if (opened >= 0 && fchmod(fd, 0600) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                g_placeholders[fd] = {true, st.st_dev, st.st_ino};
        }
    }

    g_previousTerminate = std::set_terminate(RemovePendingAndAbort);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = RemovePendingAndDie;
    sigemptyset(&action.sa_mask);
    for (int sig : kHandledSignals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : kHandledSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
    return closed;
}
