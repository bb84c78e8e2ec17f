// The gzip stream against zlib itself: round trips in every mode, the staging block, growth,
// the gzip magic, ownership after DetachMem and the sticky error after corrupt input.
#include "gz_stream.h"

#include <dirent.h>
#include "fuzz_corpus.h"
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Declared by hand because a libFuzzer entry point has no header; FuzzCorpusReplay calls it
// directly, so the test binary must link its definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Half compressible text, half noise, so that both deflate paths are exercised.
std::string sample(size_t n) {
    std::string s;
    s.reserve(n);
    // The fixed seed gives the same bytes on every run, and a shorter sample is a prefix of a
    // longer one.
    uint32_t x = 12345;
    while (s.size() < n) {
        if ((s.size() / 4096) % 2)
            s += "drive frame 0123456789 ";
        else {
            // The 32-bit product wraps by design. The byte comes from bits 16 to 23, as the low
            // bits of such a generator repeat quickly.
            x = x * 1103515245 + 12345;
            s += (char)(x >> 16);
        }
    }
    // Text goes in 23 bytes at a time and can overshoot: sample(5000) grows to 4096 + 40 * 23 =
    // 5016 before the cut.
    s.resize(n);
    return s;
}

// Independent decoder for the stream's output: window_bits -15 reads raw deflate, 31 a gzip
// wrapper. Truncated input ends the loop with Z_BUF_ERROR and fails the check below instead of
// spinning.
std::string zlib_inflate(const std::string& in, int window_bits) {
    z_stream z;
    memset(&z, 0, sizeof z);
    EXPECT_EQ(Z_OK, inflateInit2(&z, window_bits));
    z.next_in = (Bytef*)in.data();
    z.avail_in = (uInt)in.size();
    std::string out;
    char buf[8192];
    int r;
    do {
        z.next_out = (Bytef*)buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK);
    EXPECT_EQ(Z_STREAM_END, r);
    inflateEnd(&z);
    return out;
}

std::string zlib_deflate(const std::string& in, int window_bits) {
    z_stream z;
    memset(&z, 0, sizeof z);
    EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY));
    // One Z_FINISH call must complete the stream, so the buffer is sized for the worst case up
    // front and trimmed afterwards.
    std::string out(deflateBound(&z, in.size()) + 64, 0);
    z.next_in = (Bytef*)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef*)&out[0];
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Feeds the input in pieces of at most chunk bytes. The flush has to come before the sizes are
// read, since a tail shorter than a staging block is still held back; empty input gets the flush
// alone. The result is copied out while the stream still owns its buffer.
std::string run(int mode, const std::string& in, size_t chunk) {
    CGZStream s(mode);
    for (size_t pos = 0; pos < in.size(); pos += chunk)
        s.WriteBlock(in.data() + pos, (int)std::min(chunk, in.size() - pos));
    s.Flush();
    EXPECT_FALSE(s.IsFailed());
    EXPECT_EQ((int)in.size(), s.GetSrcSize());
    return std::string(s.GetDestPtr(), (size_t)s.GetDestSize());
}

TEST(GZStream, RoundTripsInEveryModeAndFeedingPattern) {
    // 16383, 16384 and 16385 straddle the staging block, and 50000 outgrows the first 40960 bytes
    // of output. The 4 MiB chunk hands over each input in a single call.
    const size_t sizes[] = {0, 1, 10000, 16383, 16384, 16385, 50000, 300000};
    const size_t chunks[] = {1000, 4096, 16384, 1 << 22};
    for (size_t n : sizes)
        for (size_t c : chunks) {
            SCOPED_TRACE("size " + std::to_string(n) + " chunk " + std::to_string(c));
            const std::string in = sample(n);
            EXPECT_EQ(in, run(GZ_MODE_COPY, in, c));
            // Each format is checked in both directions against zlib as well as against itself, so
            // an error shared by the stream's own two halves cannot cancel out.
            const std::string raw = run(GZ_MODE_DEFLATE, in, c);
            EXPECT_EQ(in, zlib_inflate(raw, -15));
            EXPECT_EQ(in, run(GZ_MODE_INFLATE, raw, c));
            EXPECT_EQ(in, run(GZ_MODE_INFLATE, zlib_deflate(in, -15), c));
            const std::string gz = run(GZ_MODE_GZIP, in, c);
            ASSERT_GE(gz.size(), 2u);
            EXPECT_EQ(0x1F, (uint8_t)gz[0]);
            EXPECT_EQ(0x8B, (uint8_t)gz[1]);
            EXPECT_EQ(in, zlib_inflate(gz, 31));
            EXPECT_EQ(in, run(GZ_MODE_GUNZIP, gz, c));
            EXPECT_EQ(in, run(GZ_MODE_GUNZIP, zlib_deflate(in, 31), c));
        }
}

TEST(GZStream, CopyModeGrowsInWholeSteps) {
    CGZStream s(GZ_MODE_COPY);
    EXPECT_EQ(40960, s.GetDestCapacity());
    const std::string in = sample(50000);
    EXPECT_EQ(50000, s.WriteBlock(in.data(), 50000));
    // 50000 bytes do not fit in one step of 40960, so the capacity becomes two steps.
    EXPECT_EQ(81920, s.GetDestCapacity());
    EXPECT_EQ(50000, s.GetSrcSize());
    EXPECT_EQ(50000, s.GetDestSize());
}

TEST(GZStream, LargeOutputGrowsInFewReallocationsAndLittleSlack) {
    // A 21 MiB body in 16 KiB pieces: one growth per 40 KiB would be over 500 reallocations,
    // each of which may copy all that is held.
    const std::string piece = sample(16384);
    CGZStream s(GZ_MODE_COPY);
    int growths = 0;
    for (int cap = s.GetDestCapacity(); s.GetDestSize() < 21 << 20; cap = s.GetDestCapacity()) {
        s.WriteBlock(piece.data(), (int)piece.size());
        if (s.GetDestCapacity() != cap) {
            growths++;
            EXPECT_EQ(0, s.GetDestCapacity() % 40960);
            // Spare room may be one step plus an eighth of what is held: with 4096000 bytes
            // stored, at most 552960.
            EXPECT_LE(s.GetDestCapacity() - s.GetDestSize(), 40960 + s.GetDestSize() / 8);
        }
    }
    EXPECT_LE(growths, 60);
    // Doubling from 40960 would pass 21 MiB after 10 growths, so this bound rules it out too.
    EXPECT_GT(growths, 20);  // still grown in steps, not in one jump to the end
}

TEST(GZStream, InputIsStagedInWholeBlocks) {
    const std::string in = sample(16384);
    for (int mode : {GZ_MODE_DEFLATE, GZ_MODE_GZIP}) {
        CGZStream s(mode);
        EXPECT_EQ(0, s.WriteBlock(in.data(), 10000));  // below one block: nothing yet
        EXPECT_EQ(10000, s.GetStaged());
        CGZStream full(mode);
        full.WriteBlock(in.data(), 16384);  // one whole block is processed at once
        EXPECT_EQ(0, full.GetStaged());
        EXPECT_EQ(16384, full.GetSrcSize());
        EXPECT_GT(s.Flush(), 0);
    }
    const std::string gz = run(GZ_MODE_GZIP, sample(10000), 10000);
    // The compressed data must stay below one block, or the write below would already produce
    // output.
    ASSERT_LT(gz.size(), 16384u);
    CGZStream d(GZ_MODE_GUNZIP);
    EXPECT_EQ(0, d.WriteBlock(gz.data(), (int)gz.size()));
    EXPECT_EQ(10000, d.Flush());
}

TEST(GZStream, LargeOutputKeepsRoomForZlib) {
    // 1 MB of zeros inflates from a tiny input: the output grows many steps within one block.
    const std::string zeros(1 << 20, '\0');
    const std::string gz = zlib_deflate(zeros, 31);
    CGZStream d(GZ_MODE_GUNZIP);
    d.WriteBlock(gz.data(), (int)gz.size());
    EXPECT_EQ(1 << 20, d.Flush());
    EXPECT_EQ(0, d.GetDestCapacity() % 40960);
    // 1048576 bytes need 26 steps, 1064960 in all, which leaves exactly 16384 free.
    EXPECT_GE(d.GetDestCapacity() - d.GetDestSize(), 16384);
    EXPECT_EQ(zeros, std::string(d.GetDestPtr(), (size_t)d.GetDestSize()));
}

TEST(GZStream, DetachHandsTheBufferOver) {
    void* s = CGZStream_Create(GZ_MODE_GZIP);
    const std::string in = sample(30000);
    CGZStream_WriteBlock(s, in.data(), (int)in.size());
    // The length is taken before the detach, which resets the stream's size to 0.
    const int n = CGZStream_Flush(s);
    char* out = CGZStream_DetachMem(s);
    EXPECT_EQ(0, CGZStream_GetDestSize(s));
    EXPECT_EQ(nullptr, CGZStream_GetDestPtr(s));
    CGZStream_Free(s);
    EXPECT_EQ(in, zlib_inflate(std::string(out, (size_t)n), 31));  // still ours, intact
    // The detached buffer belongs to the caller and is released with free(), not delete.
    free(out);
    CGZStream_Free(nullptr);

    CGZStream c(GZ_MODE_COPY);  // output after a detach starts a new buffer
    c.WriteBlock("abc", 3);
    free(c.DetachMem());
    // The count restarts as well: 2, not 5.
    EXPECT_EQ(2, c.WriteBlock("de", 2));
    EXPECT_EQ("de", std::string(c.GetDestPtr(), 2));
}

TEST(GZStream, CorruptInputLeavesAStickyError) {
    const std::string in = sample(100000);
    std::string gz = zlib_deflate(in, 31);
    gz[gz.size() / 2] ^= 0x55;
    gz[gz.size() / 2 + 1] ^= 0x55;
    // A gzip stream ends with four CRC bytes and four length bytes, so the sixth from the end lies
    // in the CRC.
    gz[gz.size() - 6] ^= 0x01;  // the CRC as well, in case the flip decodes
    CGZStream d(GZ_MODE_GUNZIP);
    d.WriteBlock(gz.data(), (int)gz.size());
    const int size = d.Flush();
    EXPECT_TRUE(d.IsFailed());
    EXPECT_LT(size, (int)in.size());
    // Once failed, further writes and flushes consume nothing and keep returning the size reached
    // before the error.
    EXPECT_EQ(size, d.WriteBlock(gz.data(), (int)gz.size()));
    EXPECT_EQ(size, d.Flush());

    CGZStream bad(GZ_MODE_GUNZIP);  // not gzip at all
    bad.WriteBlock("plain text, not compressed", 26);
    // 26 bytes are only staged by the write, so the bad header comes to light in the flush.
    EXPECT_EQ(0, bad.Flush());
    EXPECT_TRUE(bad.IsFailed());

    CGZStream unknown(7);  // no such mode: refuses all input
    EXPECT_TRUE(unknown.IsFailed());
    EXPECT_EQ(0, unknown.WriteBlock("x", 1));
    EXPECT_EQ(0, unknown.Flush());
}

TEST(GZStream, FuzzCorpusReplay) {
    const auto corpus = read_fuzz_corpus(fuzz_corpus_dir(__FILE__));
    // A missing or emptied corpus folder fails here instead of passing with nothing replayed.
    ASSERT_GE(corpus.size(), 5u);
    for (const auto& [f, bytes] : corpus)
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            << f;
    // Seeded random inputs besides the corpus.
    uint32_t x = 2026;
    // Lengths run from 1 to 1814 bytes. The generator carries on between inputs, so their contents
    // differ, yet a failure repeats on the next run.
    for (int i = 0; i < 50; i++) {
        std::string r(1 + i * 37, 0);
        for (char& c : r) {
            x = x * 1664525 + 1013904223;
            c = (char)(x >> 24);
        }
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
    }
}

}  // namespace
