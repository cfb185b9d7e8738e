// replay.cpp - runs a fuzz target's entry point on files, without libFuzzer,
// so that the corpora are regression tests in every build (g++, clang++,
// sanitizers): the guard pages and the comparisons with the references are
// in the target itself, and a mismatch aborts as it does under the fuzzer.
//
// Usage: fuzz_replay_<target> PATH...   each PATH a file or a folder of files
// Fails when a path holds no file at all, so an emptied corpus is noticed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The files of `path`, sorted so that runs are repeatable.
std::vector<fs::path> Files(const fs::path& path)
{
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        for (const fs::directory_entry& e : fs::directory_iterator(path, ec))
            if (e.is_regular_file())
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(path, ec)) {
        files.push_back(path);
    }
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    size_t replayed = 0;
    for (int i = 1; i < argc; i++) {
        const std::vector<fs::path> files = Files(argv[i]);
        if (files.empty()) {
            std::fprintf(stderr, "%s: no input files\n", argv[i]);
            return 1;
        }
        for (const fs::path& f : files) {
            std::ifstream in(f, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            if (!in.eof() && in.fail()) {
                std::fprintf(stderr, "%s: cannot be read\n", f.c_str());
                return 1;
            }
            std::printf("%s (%zu bytes)\n", f.c_str(), bytes.size());
            std::fflush(stdout);
            static const uint8_t kNothing = 0;  // libFuzzer never passes null either
            LLVMFuzzerTestOneInput(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
            replayed++;
        }
    }
    std::printf("%zu inputs replayed\n", replayed);
    return 0;
}
