// Replays the INI fuzz target's seed corpus (and anything the fuzzer added to it) in every build,
// so compilers without libFuzzer still run the fuzz entry's checks.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_corpus.h"
#include "gtest/gtest.h"
#include "settings_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
TEST(IniFuzzReplay, SeedCorpus) {
    const auto corpus = read_fuzz_corpus(fuzz_corpus_dir(__FILE__));
    ASSERT_GE(corpus.size(), 5u);
    for (const auto& [f, bytes] : corpus)
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0)
            << f;
    EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
}
}  // namespace
