/*
 * Builds driving files byte by byte on a simulated board root and checks how they are scanned,
 * limited, trimmed and listed. drvfile_init stores size, count, next sequence number and last
 * record time in the global objects; driving_sd_check compares the stored totals with the limits,
 * and delete_driving_sd removes files and lowers the totals. Tests that skip the scan therefore
 * set the totals by hand with SetDRVFileInfo_SD, and they must match the files on the card when
 * exact results are expected.
 */
#include "drvfile.h"

#include "dr_log.h"
#include "media_scan.h"
#include "overwrite_fixture.h"

namespace {
using DrvFileTest = OverwriteTest;

// Records of a .drv file written byte by byte from the record table.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    // Lowest byte first, whatever the host's byte order: 0xE4EF00AA becomes AA 00 EF E4.
    for (int i = 0; i < 4; i++) s[(size_t)i] = (char)(v >> (8 * i));
    return s;
}
// 4 + 32 bytes make 36; with the 143 of drv_header the first record starts at byte 179.
std::string file_header() { return le32(0xE4EF00AA) + std::string(32, '\1'); }
std::string drv_header() { return le32(0xE6EF00AA) + std::string(139, '\2'); }
// The time sits at byte 8, after the marker and a zero word.
std::string frame(uint32_t t) { return le32(0xE5EF00AA) + le32(0) + le32(t) + std::string(115, '\3'); }
// The extra length is a 16-bit little-endian field at byte 82, followed by 12 bytes and then the
// extra data, so a record takes 96 + extra bytes.
std::string frame_ex(uint32_t t, uint16_t extra) {
    std::string s = le32(0xE5EF03AA) + le32(0) + le32(t) + std::string(70, '\4');
    s += (char)(extra & 0xff);
    s += (char)(extra >> 8);
    s += std::string(12, '\5');
    return s + std::string(extra, '\6');
}

TEST_F(DrvFileTest, StartUpScanOfBothCards) {
    cards({0}, 1);
    root.mkdirs("/mnt/mmc1/driving");
    const std::string head = file_header() + drv_header();
    ASSERT_EQ(head.size(), 179u);
    ASSERT_EQ(frame(1).size(), 127u);
    ASSERT_EQ(frame_ex(1, 10).size(), 106u);
    // Card 1's file is visited first and read through; card 0's only as far as its first record.
    root.write("/mnt/mmc1/driving/0000000005_20140321_070000.drv",
               head + frame(100) + frame(200) + frame_ex(300, 10) + frame(250) + frame(900));
    // Times count only while they rise past the latest one seen. Card 1 gives 100, 200, 300 and
    // stops at 250, so 900 is not reached; here 150 is already behind 300, so 700 is not reached
    // either.
    root.write("/mnt/mmc0/driving/0000000009_20140321_080000.drv", head + frame(150) + frame(700));
    root.write("/mnt/mmc0/driving/0000000011_20140321_090000.drv", head);  // header only
    root.write("/mnt/mmc0/driving/abc.drv", head + frame(5000));
    CLogCapture log;
    {
        CDrvInfo info;
        EXPECT_STREQ(info.GetLastFile(), "/mnt/mmc1/driving/0000000005_20140321_070000.drv");
        // One above the highest accepted sequence on either card: 9 gives 10, because file 11
        // holds no record and abc.drv has no number.
        EXPECT_EQ(info.GetLastSeq(), 10u);
        EXPECT_EQ(info.GetCount(), 1);  // the totals: the primary card's folder only
        EXPECT_EQ(info.GetSize(), (uint64_t)(179 + 127 * 2));
        EXPECT_EQ(info.GetLastTime(), 300);
    }
    EXPECT_TRUE(log.Contains("invalid0 size /mnt/mmc0/driving/0000000011_20140321_090000.drv, 179 byte"));
    EXPECT_TRUE(log.Contains("invalid name /mnt/mmc0/driving/abc.drv"));

    // A bad extra length or a foreign record ends the reading; a record cut short does not count.
    wipe("/mnt/mmc0/driving");
    wipe("/mnt/mmc1/driving");
    // The 5000 extra bytes are really there, so the record is refused for its length value, not
    // for missing data. Card 1 leaves the latest time at 80, so 100 is taken and reading goes on
    // to this record.
    root.write("/mnt/mmc0/driving/9999999999_20140321_070000.drv", head + frame(100) + frame_ex(400, 5000));
    root.write("/mnt/mmc1/driving/0000000001_20140321_070000.drv",
               head + frame(50) + le32(0x12345678) + std::string(200, '\0'));
    // 999 keeps 60 of its 127 bytes, so this file contributes 80.
    root.write("/mnt/mmc1/driving/0000000002_20140321_070000.drv", head + frame(80) + frame(999).substr(0, 60));
    log.Clear();
    {
        CDrvInfo info;
        EXPECT_EQ(info.GetLastSeq(), 10000000000ULL);  // no 32-bit overflow
        EXPECT_EQ(info.GetLastTime(), 100);
    }
    EXPECT_TRUE(log.Contains("Invalid ExtraDataSize 5000"));
}

TEST_F(DrvFileTest, InitStoresTotalsSequenceAndLastTime) {
    cards({0}, 1);
    wipe("/mnt/mmc0/driving");
    // Stale totals: a scan that finds nothing must overwrite them with zeros, not leave them.
    GetGlobalSystem()->SetDRVFileInfo_SD(777, 7);
    drvfile_init();
    unsigned long long size = 1;
    int count = 1;
    GetGlobalSystem()->GetDRVFileInfo_SD(&size, &count);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, 0);
    // Numbering starts at 1 when the card holds no driving file.
    EXPECT_EQ(GetGlobalSystem()->GetDrvFileSeqNum(), 1u);
    EXPECT_EQ(GetGlobalRegister()->last_drv_time.load(), 0);

    root.write("/mnt/mmc0/driving/0000000041_20140321_070000.drv", file_header() + drv_header() + frame(1234));
    drvfile_init();
    GetGlobalSystem()->GetDRVFileInfo_SD(&size, &count);
    // 36 + 143 + 127 bytes.
    EXPECT_EQ(size, 306u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(GetGlobalSystem()->GetDrvFileSeqNum(), 42u);
    EXPECT_EQ(GetGlobalRegister()->last_drv_time.load(), 1234);
}

TEST_F(DrvFileTest, LimitsBySizeAndCount) {
    cards({0}, 1);
    // The size limit of 122880 KiB (120 MiB) is reached at equality, the count limit only above
    // 500: 500 files give 0, 501 give 1. With overwrite off a full folder still sets the flag, but
    // the answer stays 0.
    struct Case {
        int overwrite;
        unsigned long long used_k;
        int count;
        int answer;
        int full;
    } cases[] = {
        {1, 122880 - 1000, 500, 0, 0}, {1, 122880 - 1000, 501, 1, 1}, {1, 122879, 10, 0, 0},
        {1, 122880, 10, 1, 1},         {0, 122880, 10, 0, 1},
    };
    for (const Case& c : cases) {
        SYS.usr_cfg.driving_write_overwrite = c.overwrite;
        // Preset to the opposite of the expected value, so the check has to write the flag in each
        // case.
        GetGlobalRegister()->drv_data_full = c.full ? 0 : 1;
        // The added 1023 bytes put the 122879 case one byte below the limit, which catches
        // rounding up.
        GetGlobalSystem()->SetDRVFileInfo_SD(c.used_k * 1024 + 1023, c.count);
        EXPECT_EQ(driving_sd_check(), c.answer) << c.used_k << "/" << c.count;
        EXPECT_EQ(GetGlobalRegister()->drv_data_full.load(), c.full) << c.used_k << "/" << c.count;
    }
    GetGlobalStatus()->SetOverwritePauseRequest(1);
    EXPECT_EQ(driving_sd_check(), 0);
}

TEST_F(DrvFileTest, OldestGoFirstOnThePrimaryCardAcrossTwoCalls) {
    cards({1, 0}, 1);  // the primary card is in slot 1
    SYS.usr_cfg.sd_driving_maxsize = 20;
    for (int i = 1; i <= 49; i++) {
        char p[80];
        // Sequences fall from 99 to 51 as the files are made and the hours wrap at 24, so neither
        // creation order nor the time in the name gives the order of deletion; the sequence does.
        snprintf(p, sizeof p, "/mnt/mmc1/driving/%010d_20140321_%02d0000.drv", 100 - i, i % 24);
        sparse(p, 1 << 20);
    }
    // Sequence 1 is lower than any on the primary card, so a sort across both cards would delete
    // this file first.
    sparse("/mnt/mmc0/driving/0000000001_20140320_070000.drv", 1 << 20);  // the other card: untouched
    GetGlobalSystem()->SetDRVFileInfo_SD(49ULL << 20, 49);
    ASSERT_EQ(driving_sd_check(), 1);
    CLogCapture log;
    // Removes 24 files, 51 to 74. The 25 MiB left are still above the 20 MiB limit, so a second
    // call is needed.
    EXPECT_EQ(delete_driving_sd(), 1);
    EXPECT_TRUE(log.Contains("2.finish removing drv file[SD]"));
    unsigned long long size = 0;
    int count = 0;
    GetGlobalSystem()->GetDRVFileInfo_SD(&size, &count);
    EXPECT_EQ(count, 25);
    EXPECT_EQ(size, 25ULL << 20);
    EXPECT_FALSE(has("/mnt/mmc1/driving/0000000051_20140321_010000.drv"));  // sequence 51: oldest
    EXPECT_FALSE(has("/mnt/mmc1/driving/0000000074_20140321_020000.drv"));
    EXPECT_TRUE(has("/mnt/mmc1/driving/0000000075_20140321_010000.drv"));
    log.Clear();
    // Removes six more, 75 to 80. It ends at 19 files, not 20, because exactly 20 MiB still counts
    // as full.
    EXPECT_EQ(delete_driving_sd(), 1);
    EXPECT_TRUE(log.Contains("1.finish removing drv file[SD]"));
    GetGlobalSystem()->GetDRVFileInfo_SD(&size, &count);
    EXPECT_EQ(count, 19);
    EXPECT_FALSE(has("/mnt/mmc1/driving/0000000080_20140321_200000.drv"));
    EXPECT_TRUE(has("/mnt/mmc1/driving/0000000081_20140321_190000.drv"));
    EXPECT_TRUE(has("/mnt/mmc0/driving/0000000001_20140320_070000.drv"));
    EXPECT_EQ(GetGlobalRegister()->drv_data_full.load() & 1, 0);
}

// The housekeeping trims the primary card by that card's own totals, and never the file being
// written.
TEST_F(DrvFileTest, OtherCardAndOpenFileNeverCostThePrimaryItsFiles) {
    // In the first case both cards together hold 502 files, above the limit of 500, but the
    // primary holds two. In the second a single 4.5 MiB file passes a 4 MiB limit, and the only
    // candidate for deletion is the open one.
    struct Case {
        const char* name;
        int other_files;
        int limit_mib;
        off_t newest_size;  // 0: its header and one record
        bool newest_open;
    } cases[] = {
        {"other card at the count limit", 500, 120, 0, false},
        {"open file alone over the size limit", 0, 4, 4608 << 10, true},
    };
    const std::string head = file_header() + drv_header();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wipe("/mnt/mmc0");
        wipe("/mnt/mmc1");
        if (c.other_files)
            cards({0, 1}, 1);
        else
            cards({0}, 1);
        SYS.usr_cfg.sd_driving_maxsize = c.limit_mib;
        for (int i = 1; i <= c.other_files; i++) {
            char p[80];
            snprintf(p, sizeof p, "/mnt/mmc1/driving/%010d_20140320_%02d0000.drv", i, i % 24);
            root.write(p, head + frame((uint32_t)i));
        }
        const std::string older = "/mnt/mmc0/driving/0000000601_20140321_100000.drv";
        const std::string newest = "/mnt/mmc0/driving/0000000602_20140321_110000.drv";
        root.write(older, head + frame(1000));
        root.write(newest, head + frame(2000));
        // Growing the file this way keeps its header and record, so the scan still accepts it and
        // the next number is 603.
        if (c.newest_size) {
            ASSERT_EQ(truncate(root.host(newest).c_str(), c.newest_size), 0);
        }
        drvfile_init();
        EXPECT_EQ(GetGlobalSystem()->GetDrvFileSeqNum(), 603u);
        if (c.newest_open) {
            // Driving goes on: the totals reach the limit with the open file alone.
            remove(root.host(older).c_str());
            // Replaces the scanned totals, which still include the older file.
            GetGlobalSystem()->SetDRVFileInfo_SD((unsigned long long)c.newest_size, 1);
            drv_set_open_file(newest.c_str());
        }
        if (driving_sd_check()) delete_driving_sd();
        // The open file name outlives the call, so it is cleared before the next case.
        drv_set_open_file(nullptr);
        if (!c.newest_open) {
            EXPECT_TRUE(has(older));
        }
        EXPECT_TRUE(has(newest));
        // A file cut short in place would still exist, so the size is compared too.
        EXPECT_EQ(size_of(newest), c.newest_size ? c.newest_size : (off_t)(head.size() + 127));
        if (c.other_files) {
            EXPECT_TRUE(has("/mnt/mmc1/driving/0000000001_20140320_010000.drv"));
        }
    }
}

TEST_F(DrvFileTest, NothingDeletedWithOverwriteOffOrOnDcLoss) {
    cards({0}, 1);
    sparse("/mnt/mmc0/driving/0000000001_20140320_070000.drv", 1 << 20);
    // 1 TiB and 900 files are over both limits, so the totals alone would call for a deletion.
    GetGlobalSystem()->SetDRVFileInfo_SD(1ULL << 40, 900);
    SYS.usr_cfg.driving_write_overwrite = 0;
    delete_driving_sd();
    // With overwrite on again, only the power loss can hold back the second call.
    SYS.usr_cfg.driving_write_overwrite = 1;
    GetGlobalStatus()->SetDC_PowerLoss(1);
    delete_driving_sd();
    EXPECT_TRUE(has("/mnt/mmc0/driving/0000000001_20140320_070000.drv"));
}

TEST_F(DrvFileTest, DrivingListSortedBySequence) {
    cards({0}, 1);
    root.write("/mnt/mmc0/driving/abc.drv", "x");
    root.write("/mnt/mmc0/driving/0000000010_20140321_070000.drv", "x");
    root.write("/mnt/mmc0/driving/0000000002_20140320_180000.drv", "x");
    root.write("/mnt/mmc0/driving/00000000x3_20140320_180000.drv", "x");
    // The order is numeric. The name with an x in its number is still listed, ahead of 2, while
    // abc.drv is left out.
    make_drv_list(0);
    EXPECT_EQ(root.read(DRV_LIST),
              "00000000x3_20140320_180000.drv\n0000000002_20140320_180000.drv\n0000000010_20140321_070000.drv\n");
    EXPECT_FALSE(root.exists(DRV_CMP));

    wipe("/mnt/mmc0/driving");
    root.mkdirs("/mnt/mmc0/driving");
    CLogCapture log;
    // An existing but empty folder gives an empty list; the missing folder further down gives a
    // logged failure.
    make_drv_list(0);
    EXPECT_TRUE(log.Contains("found drv count 0"));
    EXPECT_TRUE(root.exists(DRV_LIST));
    EXPECT_EQ(root.read(DRV_LIST), "");

    wipe("/mnt/mmc0/driving");
    log.Clear();
    make_drv_list(0);
    EXPECT_TRUE(log.Contains("create fail drv list"));

    root.write(DRV_LIST, "old\n");
    // Without a valid card the list is not rewritten, so its old content stays.
    GetGlobalSystem()->SetValidSD(0);
    make_drv_list(0);
    EXPECT_EQ(root.read(DRV_LIST), "old\n");
}

TEST(DrvSort, KeysAscendWithTheirOrder) {
    uint64_t keys[] = {10, 2, 0, 10000000000ULL, 7};
    int order[5];
    // order[i] receives the original index of the key that ends at place i: key 0 came from index
    // 2, so order begins with 2. Keys beyond 32 bits must come through whole.
    sequence_sort_drv(keys, order, 5);
    EXPECT_EQ(std::vector<uint64_t>(keys, keys + 5), (std::vector<uint64_t>{0, 2, 7, 10, 10000000000ULL}));
    EXPECT_EQ(std::vector<int>(order, order + 5), (std::vector<int>{2, 1, 4, 0, 3}));
}
}  // namespace
