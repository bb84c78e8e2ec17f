// Replays the frame-parser fuzz target's seed corpus (and whatever a fuzz run added to it) in
// every build, plus a short run of seeded random inputs.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_corpus.h"
#include "gtest/gtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
TEST(MicomFuzzReplay, SeedCorpusAndRandomInputs) {
    const auto corpus = read_fuzz_corpus(fuzz_corpus_dir(__FILE__));
    ASSERT_GE(corpus.size(), 10u);
    for (const auto& [f, bytes] : corpus)
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0)
            << f;
    EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
    // Random lines biased towards the frame's own bytes, so headers and near-headers are common.
    std::mt19937 rng(20261214);
    const uint8_t kBytes[] = {0x5D, 0xAA, 0x04, 0x00, 0x01, 0x03, 0x09, 80, 92, 190, 125, 0xFF};
    for (int run = 0; run < 2000; run++) {
        std::vector<uint8_t> in(rng() % 96);
        for (auto& b : in) b = (rng() % 3) ? kBytes[rng() % sizeof kBytes] : (uint8_t)rng();
        EXPECT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
    }
}
}  // namespace
