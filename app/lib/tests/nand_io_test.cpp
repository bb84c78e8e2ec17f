/*
 * Runs CNandIo against a simulated NAND partition whose contents can be read back as a plain
 * image. A typical test sets the geometry with Flash, writes a generated record, then damages the
 * flash by erasing blocks or marking them bad, and checks what Read returns or what the image
 * holds. Flash has to come before the first access, since it creates the partition. CNandIoOpen
 * opens up the steps below Write and Read, so that a test can alter one copy and leave the others
 * alone.
 */
#include "nand_io.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dr_log.h"
#include "sim_mtd.h"
#include "temp_root.h"

namespace {
constexpr const char* kNandMtd = "/dev/mtd6";
// Eight pages make a block, so block b starts at b * 16384 in the image, block 2 at 32768.
constexpr uint32_t kNandBlock = 16384, kPage = 2048;

// Reaches the descriptor-level operations as Read and Write use them.
class CNandIoOpen : public CNandIo {
public:
    using CNandIo::Close;
    using CNandIo::CNandIo;
    using CNandIo::Open;
};

class NandIoTest : public ::testing::Test {
protected:
    // Returns void because ASSERT_EQ can only be used in such functions. A further call on the
    // same path starts over with the new size, which the loop over block counts relies on.
    void Flash(uint32_t blocks, bool badblock_check = true) {
        sim_mtd_geometry_t g;
        g.erasesize = kNandBlock;
        g.writesize = kPage;
        g.blocks = blocks;
        g.badblock_check = badblock_check;
        ASSERT_EQ(sim_mtd_setup(kNandMtd, g), 0);
    }
    std::string Image() { return root.read("/dev/mtd6.img"); }
    // Byte i is seed + 3 * i + 1 modulo 256: Record(3) starts 4, 7, 10 and Record(5) starts 6, 9,
    // 12, so the first byte is enough to tell the two apart.
    static std::vector<unsigned char> Record(unsigned char seed, int size = 524) {
        std::vector<unsigned char> r((size_t)size);
        for (int i = 0; i < size; i++) r[(size_t)i] = (unsigned char)(seed + i * 3 + 1);
        return r;
    }
    // EraseOffset on an open device, as Write uses it.
    static int Erase(int start, int end) {
        CNandIoOpen raw(kNandMtd);
        // The -2 keeps a failed Open apart from the -1 of a failed EraseOffset.
        if (raw.Open() < 0) return -2;
        int r = raw.EraseOffset(start, end);
        raw.Close();
        return r;
    }
    std::string Copy(const std::string& image, int block, size_t len) {
        return image.substr(block * kNandBlock, len);
    }

    TempRoot root;
};

TEST_F(NandIoTest, RecordIsCopiedToTheFirstFourBlocksAsZeroPaddedPages) {
    // The counts lie below, at and above the limit of four copies; with 6 blocks, blocks 4 and 5
    // must stay erased.
    for (uint32_t blocks : {1u, 2u, 4u, 6u}) {
        SCOPED_TRACE(blocks);
        Flash(blocks);
        auto rec = Record(7);
        CNandIo nand(kNandMtd);
        ASSERT_EQ(nand.Write(rec.data(), (int)rec.size()), 0);
        std::string image = Image();
        // 524 record bytes are followed by 1524 zeros to fill the 2048-byte page.
        std::string page = std::string(rec.begin(), rec.end()) + std::string(kPage - rec.size(), '\0');
        for (uint32_t b = 0; b < blocks; b++) {
            if (b < 4) {
                EXPECT_EQ(Copy(image, (int)b, kPage), page) << "block " << b;
                // Only the first page of a copy is programmed; the other 14336 bytes of the block
                // still read 0xFF.
                EXPECT_EQ(image.substr(b * kNandBlock + kPage, kNandBlock - kPage).find_first_not_of('\xFF'),
                          std::string::npos);
            } else {
                EXPECT_EQ(Copy(image, (int)b, kNandBlock).find_first_not_of('\xFF'), std::string::npos)
                    << "block " << b;
            }
        }
        std::vector<unsigned char> back(rec.size());
        ASSERT_EQ(nand.Read(back.data(), (int)back.size()), 0);
        EXPECT_EQ(back, rec);
    }
}

TEST_F(NandIoTest, BadFirstBlockIsSkipped) {
    Flash(4);
    sim_mtd_mark_bad(kNandMtd, 0, true);
    auto rec = Record(1);
    CNandIo nand(kNandMtd);
    ASSERT_EQ(nand.Write(rec.data(), (int)rec.size()), 0);
    EXPECT_EQ(Copy(Image(), 0, kNandBlock).find_first_not_of('\xFF'), std::string::npos);
    std::vector<unsigned char> back(rec.size());
    ASSERT_EQ(nand.Read(back.data(), (int)back.size()), 0);
    EXPECT_EQ(back, rec);

    // With block 0 already bad, this leaves no usable block, and only then do Write and Read fail.
    for (int b = 1; b < 4; b++) sim_mtd_mark_bad(kNandMtd, b, true);
    EXPECT_EQ(nand.Write(rec.data(), (int)rec.size()), -1);
    EXPECT_EQ(nand.Read(back.data(), (int)back.size()), -1);
}

TEST_F(NandIoTest, ReadTakesTheFirstCopyTheCheckAccepts) {
    Flash(4);
    auto rec = Record(3);
    auto other = Record(5);
    CNandIo nand(kNandMtd);
    ASSERT_EQ(nand.Write(rec.data(), (int)rec.size()), 0);
    // Spoil copy 0 as an interrupted update would: erased, so it still reads completely.
    ASSERT_EQ(Erase(0, kNandBlock), 0);

    // Record(3) starts with 4, so this accepts a written copy and rejects an erased one.
    auto first_byte_not_ff = [](const unsigned char* d, int) { return d[0] != 0xFF; };
    auto never = [](const unsigned char*, int) { return false; };
    // Matches the 6 that starts Record(5) and not the 4 that starts Record(3).
    auto is_other = [](const unsigned char* d, int) { return d[0] == (unsigned char)(5 + 1); };
    const std::vector<unsigned char> erased(rec.size(), 0xFF);
    struct Case {
        const char* name;
        CNandIo::Accept accept;
        bool copy1_other;  // copy 1 holds another complete record
        bool all_erased;
        const std::vector<unsigned char>* want;
    } cases[] = {
        {"accepted copy after an erased one", first_byte_not_ff, false, false, &rec},
        {"no check: the erased copy is passed over", nullptr, false, false, &rec},
        {"nothing accepted: the first copy that is not erased", never, false, false, &rec},
        {"the accepted copy over an earlier unaccepted one", is_other, true, false, &other},
        {"fresh flash: the erased record", never, false, true, &erased},
        {"fresh flash without a check", nullptr, false, true, &erased},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Write puts rec back into all four blocks, so copies erased or replaced by the
        // previous case do not carry over.
        ASSERT_EQ(nand.Write(rec.data(), (int)rec.size()), 0);
        if (c.copy1_other) {
            CNandIoOpen raw(kNandMtd);
            ASSERT_EQ(raw.Open(), 0);
            // The block must be erased before it is programmed again, because programming NAND can
            // only turn 1 bits into 0.
            ASSERT_EQ(raw.EraseOffset(kNandBlock, 2 * kNandBlock), 0);
            // IoBlock takes the geometry from its caller, so these values have to match Flash(4):
            // a size of 4 * 16384 = 65536 bytes.
            mtd_info_user info = {};
            info.erasesize = kNandBlock;
            info.writesize = kPage;
            info.size = 4 * kNandBlock;
            ASSERT_EQ(raw.IoBlock(&info, 1, 1, other.data(), (int)other.size()), (int)other.size());
            raw.Close();
        }
        // The end offset is exclusive: erasing 0 to 16384 clears block 0 and leaves copy 1, which
        // the case expecting the other record depends on.
        ASSERT_EQ(Erase(0, c.all_erased ? 4 * kNandBlock : kNandBlock), 0);
        std::vector<unsigned char> back(rec.size());
        ASSERT_EQ(nand.Read(back.data(), (int)back.size(), c.accept), 0);
        EXPECT_EQ(back, *c.want);
    }
}

TEST_F(NandIoTest, EraseStartBeyondEndMeansTheWholePartition) {
    Flash(3);
    auto rec = Record(9);
    CNandIo nand(kNandMtd);
    ASSERT_EQ(nand.Write(rec.data(), (int)rec.size()), 0);
    EXPECT_EQ(Erase(5000, 0), 0);
    EXPECT_EQ(Image().find_first_not_of('\xFF'), std::string::npos);

    // A bad block is skipped, the rest erased.
    ASSERT_EQ(nand.Write(rec.data(), (int)rec.size()), 0);
    sim_mtd_mark_bad(kNandMtd, 1, true);
    EXPECT_EQ(Erase(0, 0), 0);  // EraseAll
    std::string image = Image();
    EXPECT_EQ(Copy(image, 0, kNandBlock).find_first_not_of('\xFF'), std::string::npos);
    // Block 1 was written before it was marked bad, so finding the record still there shows that
    // the erase passed it over.
    EXPECT_EQ(Copy(image, 1, rec.size()), std::string(rec.begin(), rec.end()));
    EXPECT_EQ(Copy(image, 2, kNandBlock).find_first_not_of('\xFF'), std::string::npos);
}

// A copy has to fit in one block: 16385 bytes are refused for both directions, while 16384 bytes,
// exactly eight pages, are written.
TEST_F(NandIoTest, RecordLargerThanABlockIsRefused) {
    Flash(2);
    auto rec = Record(0, (int)kNandBlock + 1);
    CNandIo nand(kNandMtd);
    EXPECT_EQ(nand.Write(rec.data(), (int)rec.size()), -1);
    EXPECT_EQ(nand.Read(rec.data(), (int)rec.size()), -1);
    auto exact = Record(0, (int)kNandBlock);
    EXPECT_EQ(nand.Write(exact.data(), (int)exact.size()), 0);
}

TEST_F(NandIoTest, FailuresAreLogged) {
    Flash(2, false);  // NAND without a bad-block check
    auto rec = Record(0);
    CNandIo nand(kNandMtd);
    CLogCapture log;
    EXPECT_EQ(nand.Write(rec.data(), (int)rec.size()), -1);
    EXPECT_TRUE(log.Contains("EraseOffset: /dev/mtd6: Bad block check not available\n")) << log.Text();
    EXPECT_EQ(nand.Read(rec.data(), (int)rec.size()), -1);
    EXPECT_TRUE(log.Contains("Bad block check not available\n"));

    // This object is never opened. EraseOffset then reports the system's error for a bad
    // descriptor, while IoBlock has a message of its own.
    CNandIoOpen idle(kNandMtd);
    EXPECT_EQ(idle.EraseOffset(0, 0), -1);
    EXPECT_TRUE(log.Contains("EraseOffset: /dev/mtd6: Bad file descriptor\n")) << log.Text();
    mtd_info_user info = {};
    EXPECT_EQ(idle.IoBlock(&info, 0, 0, rec.data(), 1), -1);
    EXPECT_TRUE(log.Contains("device is not opened\n"));

    CNandIo missing("/dev/mtd9");
    EXPECT_EQ(missing.Read(rec.data(), (int)rec.size()), -1);
    EXPECT_TRUE(log.Contains("/dev/mtd9: No such file or directory\n")) << log.Text();
}
}  // namespace
