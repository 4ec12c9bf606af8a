// Runs a fuzz target over files instead of under libFuzzer: every file named on the command line,
// and every file in every folder named there (sorted, so runs repeat), goes once through
// LLVMFuzzerTestOneInput. A missing folder is fine (a target may have no regressions yet). A
// violated property aborts, as under the fuzzer, and fails the test; so does a sanitizer report.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize);

static bool RunFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the file's size, so that a read past the end is a sanitizer report.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
    return true;
}

int main(int argc, char** argv)
{
    size_t nRun = 0;
    bool bOk = true;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        std::error_code error;
        if (!std::filesystem::exists(path, error))
            continue;
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(path, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(path);
        }
        for (const auto& file : files) {
            bOk = RunFile(file) && bOk;
            ++nRun;
        }
    }
    std::printf("%zu inputs run\n", nRun);
    if (nRun == 0) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    return bOk ? 0 : 1;
}
