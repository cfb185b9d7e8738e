// Whole files are read and written through iostreams in binary mode; slices
// of real files are read with stdio, and a missing file is simply left out,
// since which system files exist differs from machine to machine.
#include "test_files.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace testkit {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

testgen::Bytes ReadBytes(const fs::path& p)
{
    const std::string s = ReadText(p);
    return testgen::Bytes(s.begin(), s.end());
}

void WriteBytes(const fs::path& p, const testgen::Bytes& b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    EXPECT_TRUE(f.good()) << p;
}

fs::path MakeTempFolder(const std::string& prefix)
{
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        return {};
    return templ;
}

void RemoveTempFolder(const fs::path& dir)
{
    if (dir.empty())
        return;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

std::vector<std::string> Listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<FileSlice> FileSlices(std::initializer_list<const char*> paths, size_t size)
{
    std::vector<FileSlice> slices;
    for (const char* name : paths) {
        FILE* f = std::fopen(name, "rb");
        if (f == nullptr)
            continue;
        testgen::Bytes b(size);
        b.resize(std::fread(b.data(), 1, b.size(), f));
        std::fclose(f);
        slices.push_back({name, b});
    }
    return slices;
}

}  // namespace testkit
