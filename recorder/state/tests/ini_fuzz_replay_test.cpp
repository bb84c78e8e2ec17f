// Replays the INI fuzz target's seed corpus (and anything the fuzzer added to it) in every build,
// so compilers without libFuzzer still run the fuzz entry's checks.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "settings_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
TEST(IniFuzzReplay, SeedCorpus) {
    std::string here = __FILE__;
    std::string dir = here.substr(0, here.rfind("/tests/")) + "/fuzz/corpus";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    std::vector<std::string> files;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    closedir(d);
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 5u);
    for (const std::string& f : files) {
        std::string bytes = settings_read_file(f);
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0)
            << f;
    }
    EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
}
}  // namespace
