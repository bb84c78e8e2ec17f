/*
 * Checks how the recorder decides that a card is too full to go on, and what it does then. The
 * tests lay out cards for a record mode and let OW_Calculate_limit() turn that setup into count
 * and size limits in an stOverwriteInfo_t. The check tests then move free space or the file
 * counters across a limit and ask for a verdict: 1 means recordings must go, 0 means nothing is to
 * be removed. Limits depend on the card setup, so they are calculated again after a change of
 * cards.
 */
#include "overwrite.h"

#include "dr_log.h"
#include "overwrite_fixture.h"

namespace {
using OverwriteLimitTest = OverwriteTest;

// The limits follow from mode and second camera: mode 3 gives 1000 normal and 2000 event files,
// and enabling channel 1 lowers the events to 1500 with one card or two. Mode 1 has a limit for
// normal files only, mode 2 for events only, and modes 0 and 5 get zero for both.
TEST_F(OverwriteLimitTest, CountLimitsByModeCardsAndSecondCamera) {
    struct Case {
        int mode, cards, ch1, normal_max, event_max;
    } cases[] = {
        {1, 1, 0, 1000, 0},    {1, 2, 1, 1000, 0},    {4, 1, 1, 1000, 0},    {2, 1, 0, 0, 3000},
        {2, 2, 1, 0, 2000},    {3, 1, 0, 1000, 2000}, {3, 1, 1, 1000, 1500}, {3, 2, 0, 1000, 2000},
        {3, 2, 1, 1000, 1500}, {0, 1, 0, 0, 0},       {5, 2, 1, 0, 0},
    };
    for (const Case& c : cases) {
        cards(c.cards == 1 ? std::vector<int>{0} : std::vector<int>{0, 1}, c.mode);
        SYS.usr_cfg.channel[1].enable = c.ch1;
        stOverwriteInfo_t info = {};
        OW_Calculate_limit(&info);
        EXPECT_EQ(info.record_mode, c.mode);
        EXPECT_EQ(info.disk_count, c.cards);
        EXPECT_EQ(info.normal_max, c.normal_max) << c.mode << "/" << c.cards << "/" << c.ch1;
        EXPECT_EQ(info.event_max, c.event_max) << c.mode << "/" << c.cards << "/" << c.ch1;
    }
}

TEST_F(OverwriteLimitTest, MediaQuotaOfOneCardDualMode) {
    cards({0}, 3);
    // The ratio counts tenths: 7 gives normal recordings 7/10 of the media space and leaves 3/10
    // to events.
    SYS.usr_cfg.sd_normal_ratio = 7;
    sparse("/mnt/mmc0/media/normal/a.mdt", 100 << 20);
    sparse("/mnt/mmc0/config/other", 64 << 20);  // static use
    set_free_k(0, 5000000);
    stOverwriteInfo_t info = {};
    OW_Calculate_limit(&info);
    // static use: what the card holds besides media/, driving/ and tmp/ (here config/).
    const int64_t total = GetGlobalRegister()->disk_total_kb.load();
    const int64_t static_use = total - 5000000 - (int64_t)fat_get_dir_sizeK("/mnt/mmc0/media/") -
                               (int64_t)fat_get_dir_sizeK("/mnt/mmc0/driving/");
    EXPECT_GE(static_use, 64 * 1024);
    const int64_t reserved = 120 * 1024 + static_use + 716800;
    EXPECT_EQ(info.limit_size_k, reserved);
    EXPECT_EQ(info.media_limit_size_k, total - reserved);
    EXPECT_EQ(info.normal_limit_size_k, (total - reserved) * 7 / 10);
    EXPECT_EQ(info.event_limit_size_k, (total - reserved) * 3 / 10);
}

TEST_F(OverwriteLimitTest, CountAndSizeRulesOfTheCheck) {
    cards({0}, 1);
    stOverwriteInfo_t* info = OW_get_info();
    memset(info, 0, sizeof *info);
    info->overwrite_enable = 1;
    OW_Calculate_limit(info);
    const uint64_t limit = 307200 + 131 * 1024 + 102400;
    // The limit is 307200 + 134144 + 102400 = 543744 KB, so 543776 KB free passes on size, and
    // exactly 1000 files pass on count because only more than the maximum fails.
    set_free_k(0, limit + 32);
    GetGlobalSystem()->AddNormalFileCount(1000);
    EXPECT_EQ(OW_Check_Disk(info), 0);
    EXPECT_EQ(info->limit_size_k, (int)limit);
    GetGlobalSystem()->AddNormalFileCount(1);  // 1001 recordings
    EXPECT_EQ(OW_Check_Disk(info), 1);
    GetGlobalSystem()->SubNormalFileCount(1);
    set_free_k(0, limit);  // free must be above the limit
    EXPECT_EQ(OW_Check_Disk(info), 1);
    // Two cards: one more reserve per card and the extra one.
    cards({0, 1}, 1);
    OW_Calculate_limit(info);
    EXPECT_EQ(OW_Check_Disk(info), 0);  // two fresh 7.8 GB cards
    EXPECT_EQ(info->limit_size_k, (int)(3 * 307200 + 131 * 1024 + 102400));
    // A tmp/ folder above 100 MB lowers the network reserve to 0, never below.
    sparse("/mnt/mmc0/tmp/work/big.mdn", 300 << 20);
    // The check measures tmp/ again itself, without a new OW_Calculate_limit(): 307200 KB there is
    // over 102400, so that term becomes 0 rather than -204800 and 1055744 KB remain.
    OW_Check_Disk(info);
    EXPECT_EQ(info->limit_size_k, (int)(3 * 307200 + 131 * 1024));
    // Quit, DC power loss and the pause request: no removal, nothing measured.
    for (int k = 0; k < 3; k++) {
        // Exactly one of the three flags is on in each pass; without it the 5000 added files would
        // call for removal.
        GetGlobalStatus()->SetThreadQuit(k == 0);
        GetGlobalStatus()->SetDC_PowerLoss(k == 1);
        GetGlobalStatus()->SetOverwritePauseRequest(k == 2);
        GetGlobalSystem()->AddNormalFileCount(5000);
        EXPECT_EQ(OW_Check_Disk(info), 0) << k;
    }
}

TEST_F(OverwriteLimitTest, SecondCardOfDualModeNeedsMoreThan300MB) {
    cards({0, 1}, 3);
    stOverwriteInfo_t* info = OW_get_info();
    memset(info, 0, sizeof *info);
    info->overwrite_enable = 1;
    OW_Calculate_limit(info);
    set_free_k(1, 307200);
    EXPECT_EQ(OW_Check_Disk_P2(info), 1);
    set_free_k(1, 307232);
    EXPECT_EQ(OW_Check_Disk_P2(info), 0);
    GetGlobalSystem()->AddEventFileCount_P2(2001);
    EXPECT_EQ(OW_Check_Disk_P2(info), 1);
    GetGlobalSystem()->AddNormalFileCount_P1(1001);
    EXPECT_EQ(OW_Check_Disk_P1(info), 1);
}

// The verdict lines name the check that reached them, as they always read.
TEST_F(OverwriteLimitTest, VerdictLinesNameTheirCheck) {
    cards({0, 1}, 3);
    stOverwriteInfo_t* info = OW_get_info();
    memset(info, 0, sizeof *info);
    info->overwrite_enable = 1;
    OW_Calculate_limit(info);
    CLogCapture log;
    set_free_k(1, 307232);
    EXPECT_EQ(OW_Check_Disk_P2(info), 0);
    EXPECT_TRUE(log.Contains("D__OW_Check_Disk_P2[")) << log.Text();
    EXPECT_FALSE(log.Contains("D__check_verdict")) << log.Text();
    log.Clear();
    GetGlobalSystem()->AddNormalFileCount_P1(1001);
    EXPECT_EQ(OW_Check_Disk_P1(info), 1);
    const std::string text = log.Text();
    const size_t at = text.find("Overwrite Need!!!!");
    ASSERT_NE(at, std::string::npos) << text;
    // The nearest tag before the message must be that of the P1 check: both searches run backwards
    // from it and have to land on the same position.
    EXPECT_EQ(text.rfind("D__OW_Check_Disk_P1[", at), text.rfind("D__", at)) << text;
    cards({0}, 1);
    OW_Calculate_limit(info);
    log.Clear();
    set_free_k(0, 307200 + 131 * 1024 + 102400 + 32);
    EXPECT_EQ(OW_Check_Disk(info), 0);
    EXPECT_TRUE(log.Contains("D__OW_Check_Disk[")) << log.Text();
    EXPECT_FALSE(log.Contains("D__check_verdict")) << log.Text();
}

// The check returns 0 here although the card is full, since nothing may be removed; the stop shows
// in the flags, the alarms and the recorded calls instead. The info bits add up per slot: 0x400000
// | 0x800000 = 0xC00000 for both.
TEST_F(OverwriteLimitTest, OneTimeModeStopsOnceWithEveryAlarm) {
    struct Case {
        std::vector<int> slots;
        int mode;
        int info_bits;
    } cases[] = {
        {{0}, 1, 0x400000},
        {{1}, 2, 0x800000},
        {{0, 1}, 1, 0xC00000},
        {{0}, 3, 0x400000},
    };
    for (const Case& c : cases) {
        m_data.reset(new GlobalData());
        // reset() has destroyed the old object, so gbl must move to the new one before a global
        // accessor is used.
        gbl = m_data.get();
        g_ow_calls = OwCalls();
        cards(c.slots, c.mode);
        stOverwriteInfo_t* info = OW_get_info();
        memset(info, 0, sizeof *info);
        info->overwrite_enable = 0;
        OW_Calculate_limit(info);
        set_free_k(c.slots[0], 1000);
        if (c.slots.size() > 1) set_free_k(c.slots[1], 1000);
        // The LL suffix is needed: 8000 << 20 is 8388608000 and does not fit a 32-bit int.
        if (c.mode == 3) sparse("/mnt/mmc0/media/normal/full.mdt", 8000LL << 20);
        CLogCapture log;
        EXPECT_EQ(OW_Check_Disk(info), 0);
        EXPECT_TRUE(log.Contains("DISK FULL!!!! ONE TIME MODE"));
        EXPECT_EQ(GetGlobalRegister()->disk_full_normal.load(), 1);
        EXPECT_EQ(regGet_recordOndisable_SDfull(), 1);
        EXPECT_EQ(GetGlobalSystem()->GetSDError() & 16u, 16u);
        EXPECT_EQ(GetGlobalStatus()->GetSDErrorInfo(), c.info_bits);
        EXPECT_EQ(GetGlobalStatus()->GetLedAlert(14), 1);
        EXPECT_EQ(info->check_stop, 1);
        EXPECT_EQ(info->disk_full, 1);
        EXPECT_EQ(g_ow_calls.record_off, 1);
        EXPECT_EQ(g_ow_calls.record_off_flag, 1);
        EXPECT_EQ(g_ow_calls.event_status, 1);
        EXPECT_EQ(g_ow_calls.event_value, -1);
        // A second full check does not run the stop again.
        GetGlobalStatus()->SetOverwritePauseRequest(0);
        // The pause request is cleared first because a check returns 0 early while it is set, and
        // unchanged counters would then prove nothing.
        OW_Check_Disk(info);
        EXPECT_EQ(g_ow_calls.record_off, 1);
        EXPECT_EQ(g_ow_calls.event_status, 1);
    }
}

TEST_F(OverwriteLimitTest, WriteTestOfACard) {
    cards({0}, 1);
    EXPECT_EQ(Overwrite_write_test("/mnt/mmc0"), 0);
    EXPECT_FALSE(has("/mnt/mmc0/config/write_validation"));
    EXPECT_EQ(Overwrite_write_test("/mnt/mmc1"), -1);  // no card, no config folder
}
}  // namespace
