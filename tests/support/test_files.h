// Files as the tests meet them: whole files read and written as bytes,
// temporary folders and the names in them, and the first bytes of real files as test inputs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "generators.h"

namespace testkit {

std::string ReadText(const std::filesystem::path& p);
testgen::Bytes ReadBytes(const std::filesystem::path& p);
// Fails the test when the file cannot be written.
void WriteBytes(const std::filesystem::path& p, const testgen::Bytes& b);

// A fresh folder /tmp/<prefix>-XXXXXX, or an empty path when none could be
// made.
std::filesystem::path MakeTempFolder(const std::string& prefix);

// Removes a folder made by MakeTempFolder with all it holds, first giving the
// owner back the rights a test may have taken from it.
void RemoveTempFolder(const std::filesystem::path& dir);

// The names in a folder, sorted.
std::vector<std::string> Listing(const std::filesystem::path& dir);

struct FileSlice {
    std::string name;
    testgen::Bytes data;
};

// Up to `size` bytes from the start of each file of `paths` that can be
// opened; files that cannot are left out.
std::vector<FileSlice> FileSlices(std::initializer_list<const char*> paths, size_t size);

}  // namespace testkit
