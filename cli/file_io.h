/*
 * file_io.h - whole-file input and all-or-nothing output for the driver.
 *
 * Input is read in one piece into a buffer with slack behind it. Output is
 * written to a temporary file in the target's folder and renamed over the
 * target only once the whole write and the close have succeeded, so a failed
 * run never leaves a partial file behind and never damages an existing one.
 */
#ifndef KESTRUVAN_CLI_FILE_IO_H
#define KESTRUVAN_CLI_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

/* A heap block of `size` bytes, or null when it cannot be had. */
Buffer AllocateBuffer(uint64_t size);

enum class OpenResult { Ok, CannotOpen, NotRegularFile, CannotTellSize };

/* An input file opened for reading, with its size. */
struct InputFile {
    int fd = -1;
    int64_t size = 0;
    ~InputFile();
};

/* Opens `name` for reading; only regular files are taken (a FIFO is not
 * waited on, a folder is refused). */
OpenResult OpenInput(const char* name, InputFile* file);

/* Reads exactly `size` bytes into `dst`; false on an error or a short read.
 * Closes the file either way. */
bool ReadAll(InputFile* file, uint8_t* dst, uint64_t size);

/* Writes data[0..size) to `name` all or nothing; false when the file could
 * not be created, written, closed or put in place. */
bool WriteFileAtomically(const std::string& name, const uint8_t* data, uint64_t size);

#endif /* KESTRUVAN_CLI_FILE_IO_H */
