/*
 * file_io.cpp - see file_io.h.
 *
 * The temporary file is created next to the target (rename only replaces a
 * file atomically within one file system), with a short hidden name so that
 * a target name near the file system's name limit still works, and with the
 * permissions a newly created file would get.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

Buffer AllocateBuffer(uint64_t size)
{
    if (size > SIZE_MAX)
        return nullptr;
    return Buffer(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : static_cast<size_t>(size))));
}

InputFile::~InputFile()
{
    if (fd >= 0)
        close(fd);
}

OpenResult OpenInput(const char* name, InputFile* file)
{
    /* O_NONBLOCK: opening a FIFO must not wait for a writer. */
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return OpenResult::CannotOpen;
    file->fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return OpenResult::CannotTellSize;
    if (!S_ISREG(st.st_mode))
        return OpenResult::NotRegularFile;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (st.st_size < 0)
        return OpenResult::CannotTellSize;
    file->size = st.st_size;
    return OpenResult::Ok;
}

bool ReadAll(InputFile* file, uint8_t* dst, uint64_t size)
{
    uint64_t done = 0;
    bool ok = true;
    while (done < size) {
        const size_t chunk = size - done > (1u << 30) ? (1u << 30) : static_cast<size_t>(size - done);
        const ssize_t got = read(file->fd, dst + done, chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = false;
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    if (close(file->fd) != 0)
        ok = false;
    file->fd = -1;
    return ok;
}

static bool WriteAllTo(int fd, const uint8_t* data, uint64_t size)
{
    uint64_t done = 0;
    while (done < size) {
        const size_t chunk = size - done > (1u << 30) ? (1u << 30) : static_cast<size_t>(size - done);
        const ssize_t put = write(fd, data + done, chunk);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<uint64_t>(put);
    }
    return true;
}

bool WriteFileAtomically(const std::string& name, const uint8_t* data, uint64_t size)
{
    if (name.empty())
        return false;
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);

    /* The target must be creatable as a file: refuse a folder by that name
     * before any work, as creating it directly would. */
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return false;

    std::random_device entropy;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".Kestruvan-%08x.tmp", entropy());
        temp = folder + suffix;
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    /* The data reaches the disk before the name does, so a crash cannot leave
     * an empty file where the old one was. */
    bool ok = WriteAllTo(fd, data, size) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(temp.c_str(), name.c_str()) != 0)
        ok = false;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}
