// The committed fuzz corpora of the NMEA and UBX parsers through their fuzz entries (every build,
// with or without libFuzzer), plus seeded random inputs.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz_corpus.h"

int nmea_fuzz_one(const uint8_t* data, size_t size);
int ubx_fuzz_one(const uint8_t* data, size_t size);

namespace {

TEST(SensorFuzzReplay, CorporaAndRandomInputs) {
    const std::string dir = fuzz_corpus_dir(__FILE__);
    auto nmea = read_fuzz_corpus(dir + "/nmea");
    auto ubx = read_fuzz_corpus(dir + "/ubx");
    ASSERT_FALSE(nmea.empty());
    ASSERT_FALSE(ubx.empty());
    for (auto& f : nmea) EXPECT_EQ(0, nmea_fuzz_one(reinterpret_cast<const uint8_t*>(f.second.data()), f.second.size())) << f.first;
    for (auto& f : ubx) EXPECT_EQ(0, ubx_fuzz_one(reinterpret_cast<const uint8_t*>(f.second.data()), f.second.size())) << f.first;
    std::mt19937 rnd(23);
    const std::string alphabet = "$GNPRMCGSAV,*\r\n0123456789ABCDEF.";
    for (int k = 0; k < 300; ++k) {
        std::vector<uint8_t> b(rnd() % 600);
        for (auto& c : b) c = k % 2 ? (uint8_t)alphabet[rnd() % alphabet.size()] : (uint8_t)rnd();
        nmea_fuzz_one(b.data(), b.size());
        ubx_fuzz_one(b.data(), b.size());
    }
}

}  // namespace
