#include "overwrite_lists.h"

#include <errno.h>
#include <sys/stat.h>

#include "dr_log.h"
#include "overwrite_fixture.h"
#include "sim_fault.h"

namespace {
class OverwriteListsTest : public OverwriteTest {
protected:
    // One card in record mode 1, the overwrite's record cleared.
    stOverwriteInfo_t* one_card() {
        cards({0}, 1);
        stOverwriteInfo_t* info = OW_get_info();
        memset(info, 0, sizeof *info);
        info->record_mode = 1;
        info->disk_count = 1;
        return info;
    }
};

std::string marker(int slot, const char* kind, const char* day, int hour, unsigned long long seq) {
    char p[128];
    snprintf(p, sizeof p, "/mnt/mmc%d/media/%s/%s/%s_%02d_%010llu.rtx", slot, kind, day, day, hour, seq);
    return p;
}

TEST_F(OverwriteListsTest, HourListHoldsOneMarkerPerHourOldestFirst) {
    cards({0, 1}, 1);
    // Hour folders (with one recording each) and their markers on both cards, out of order.
    struct M {
        int slot;
        const char* day;
        int hour;
        unsigned long long seq;
        bool folder;
    } ms[] = {
        {0, "20140321", 9, 30, true},  {0, "20140320", 23, 12, true}, {1, "20140321", 7, 20, true},
        {0, "20140321", 7, 25, true},  // same hour on the other card, higher sequence: kept
        {1, "20140321", 8, 27, false}, // hour folder deleted by hand: the marker goes
    };
    for (const M& m : ms) {
        if (m.folder) {
            char f[96];
            snprintf(f, sizeof f, "/mnt/mmc%d/media/normal/%s/%02d", m.slot, m.day, m.hour);
            root.mkdirs(f);
        }
        root.write(marker(m.slot, "normal", m.day, m.hour, m.seq), "");
    }
    root.write("/mnt/mmc0/media/event/20140321/20140321_07_0000000004.rtx", "");
    root.mkdirs("/mnt/mmc0/media/event/20140321/07");
    make_rtx_list_2SD(3);
    EXPECT_EQ(lines(RTX_LIST_NORMAL), (std::vector<std::string>{marker(0, "normal", "20140320", 23, 12),
                                                                 marker(0, "normal", "20140321", 7, 25),
                                                                 marker(0, "normal", "20140321", 9, 30)}));
    EXPECT_FALSE(has(marker(1, "normal", "20140321", 8, 27)));
    EXPECT_TRUE(has(marker(1, "normal", "20140321", 7, 20)));  // stays until its hour goes
    EXPECT_EQ(lines(RTX_LIST_EVENT), (std::vector<std::string>{marker(0, "event", "20140321", 7, 4)}));
}

TEST_F(OverwriteListsTest, DualModeBuildsTheFourCardLists) {
    cards({1, 0}, 3);  // P1 in slot 1
    root.mkdirs("/mnt/mmc1/media/normal/20140321/07");
    root.write(marker(1, "normal", "20140321", 7, 5), "");
    root.mkdirs("/mnt/mmc0/media/event/20140321/08");
    root.write(marker(0, "event", "20140321", 8, 6), "");
    make_rtx_list_2SD(3);
    EXPECT_EQ(lines(RTX_LIST_NORMAL_P1), (std::vector<std::string>{marker(1, "normal", "20140321", 7, 5)}));
    EXPECT_EQ(lines(RTX_LIST_EVENT_P2), (std::vector<std::string>{marker(0, "event", "20140321", 8, 6)}));
    EXPECT_TRUE(root.exists(RTX_LIST_NORMAL_P2));
    EXPECT_EQ(root.read(RTX_LIST_NORMAL_P2), "");
    EXPECT_FALSE(root.exists(RTX_LIST_NORMAL));
}

TEST_F(OverwriteListsTest, TargetListIsTheHoursRecordingsBySequence) {
    cards({0}, 1);
    const std::string h = "/mnt/mmc0/media/normal/20140321/07/";
    for (const char* n : {"0000000012_20140321_071000_001.mdt", "0000000003_20140321_070000_001.mdt",
                          "0000000007_20140321_070500_001.mdt", "000000000x_20140321_070600_001.mdt", "stray.mdt",
                          "0000000007_20140321_070500_001.mdx"})
        root.write(h + n, "d");
    root.mkdirs(h + "sub.mdt");  // a folder matching the pattern is no recording
    stOverwriteInfo_t info = {};
    info.ne_type = 0;
    char name[64];
    EXPECT_EQ(get_ow_target_list(&info, name, sizeof name, "/mnt/mmc0/media/normal/20140321/07"), 3);
    EXPECT_STREQ(name, OW_LIST_N_TARGET);
    EXPECT_EQ(lines(OW_LIST_N_TARGET), (std::vector<std::string>{h + "0000000003_20140321_070000_001.mdt",
                                                                  h + "0000000007_20140321_070500_001.mdt",
                                                                  h + "0000000012_20140321_071000_001.mdt"}));
    EXPECT_EQ(root.read(OW_LIST_N_TARGET).size(), 3u * OW_TARGET_LINE_NORMAL);
    EXPECT_EQ(info.life_count[0], 2);
    EXPECT_EQ(info.target_slot[0].normal_count, 3);
    // Asked again for the same hour: the list is not made anew.
    root.write(h + "0000000013_20140321_071500_001.mdt", "d");
    EXPECT_EQ(get_ow_target_list(&info, name, sizeof name, "/mnt/mmc0/media/normal/20140321/07"), 3);
}

TEST_F(OverwriteListsTest, RemovingTheOldestRecordingOfAList) {
    stOverwriteInfo_t* info = one_card();
    std::string a = rec(0, true, 3, local_at(2014, 3, 21, 7, 0), 1 << 20);
    std::string b = rec(0, true, 4, local_at(2014, 3, 21, 7, 1), 1 << 20);
    root.write(b.substr(0, b.size() - 3) + "mdx", "");  // empty index: counted as 1 KB
    info->start_normal_seq_num = 4;                     // made before this run
    info->ne_type = 0;
    char name[64];
    ASSERT_EQ(get_ow_target_list(info, name, sizeof name, "/mnt/mmc0/media/normal/20140321/07"), 2);

    FILE* f = fopen(root.host(OW_LIST_N_TARGET).c_str(), "r+");
    int read = 0;
    EXPECT_EQ(remove_ow_filelist_file(f, info, &read), 1);
    EXPECT_EQ(read, 1);
    EXPECT_FALSE(has(a));
    EXPECT_FALSE(has(a.substr(0, a.size() - 3) + "mdx"));
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileCount(), 1);
    EXPECT_EQ(info->free_size_k, 1024 + 2);  // data and index file
    EXPECT_EQ(info->normal_remove_k, 1024 + 2);
    fclose(f);
    EXPECT_EQ(lines(OW_LIST_N_TARGET), (std::vector<std::string>{"", b}));

    // The last sequence issued before start-up may go while nothing new was made.
    f = fopen(root.host(OW_LIST_N_TARGET).c_str(), "r+");
    EXPECT_EQ(remove_ow_filelist_file(f, info, &read), 1);
    EXPECT_EQ(read, 2);
    EXPECT_FALSE(has(b));
    EXPECT_EQ(remove_ow_filelist_file(f, info, &read), 0);
    fclose(f);
}

// The card fails the unlink after the cuts that shrink a large recording have gone through: the
// room those cuts freed is booked, or the used size stays above what the card holds and the
// overwrite removes a recording the limits keep.
TEST_F(OverwriteListsTest, RoomFreedByCutsBeforeAFailedUnlinkIsBooked) {
    stOverwriteInfo_t* info = one_card();
    info->ne_type = 0;
    std::string a = rec(0, true, 3, local_at(2014, 3, 21, 7, 0), 250 << 20);
    rec(0, true, 4, local_at(2014, 3, 21, 7, 1), 1 << 20);
    info->start_normal_seq_num = 4;
    char name[64];
    ASSERT_EQ(get_ow_target_list(info, name, sizeof name, "/mnt/mmc0/media/normal/20140321/07"), 2);
    sim_fault_fail_card_after(a.c_str(), EIO, 2, -1);  // two cuts of 100 MiB pass, the unlink fails
    FILE* f = fopen(root.host(OW_LIST_N_TARGET).c_str(), "r+");
    int read = 0;
    remove_ow_filelist_file(f, info, &read);
    fclose(f);
    sim_fault_clear_path_faults();
    ASSERT_TRUE(has(a));
    struct stat st;
    ASSERT_EQ(stat(root.host(a).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 50 << 20);
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileCount(), 2);  // the recording is still there
    EXPECT_EQ(info->free_size_k, 200 * 1024 + 2);           // the cuts and the index file
}

TEST_F(OverwriteListsTest, RecordingInProgressAndNameWithoutSequenceStay) {
    stOverwriteInfo_t* info = one_card();
    info->start_normal_seq_num = 2;
    const std::string h = "/mnt/mmc0/media/normal/20140321/07/";
    const std::string bad = h + "00000000x1_20140321_070000_001.mdt";
    const std::string cur = h + "0000000003_20140321_070100_001.mdt";
    const std::string newer = h + "0000000004_20140321_070200_001.mdt";
    for (const std::string& p : {bad, cur, newer}) root.write(p, "d");
    GetGlobalSystem()->SetNormalFileSeqNum(4);  // 3 is being recorded
    struct Case {
        std::vector<std::string> list;
        int result;
    } cases[] = {
        {{bad, cur}, -2},   // the unnamed line is passed over, never removed; 3 is in progress
        {{newer}, -2},      // made after the last sequence the counter knows
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& l : c.list) text += l + "\n";
        root.write(OW_LIST_N_TARGET, text);
        FILE* f = fopen(root.host(OW_LIST_N_TARGET).c_str(), "r+");
        int read = 0;
        EXPECT_EQ(remove_ow_filelist_file(f, info, &read), c.result);
        fclose(f);
        EXPECT_EQ(root.read(OW_LIST_N_TARGET), text);
    }
    for (const std::string& p : {bad, cur, newer}) EXPECT_TRUE(has(p)) << p;
}

TEST_F(OverwriteListsTest, LifeCounts) {
    stOverwriteInfo_t info = {};
    struct Step {
        const char* list;
        int mode;
        int count;
    } steps[] = {
        {OW_LIST_E_TARGET_P2, 3, 2}, {OW_LIST_E_TARGET_P2, 3, 2}, {OW_LIST_E_TARGET_P2, 0, 1},
        {OW_LIST_E_TARGET_P2, 3, 1}, {OW_LIST_E_TARGET_P2, 0, 0}, {OW_LIST_E_TARGET_P2, 0, -1},
        {OW_LIST_E_TARGET_P2, 3, 2}, {OW_LIST_E_TARGET_P2, 2, 0}, {OW_LIST_E_TARGET_P2, 1, 2},
        {OW_LIST_E_TARGET_P2, 9, 0}, {"/tmp/other", 1, 0},
    };
    for (const Step& s : steps) EXPECT_EQ(ow_check_target_life_count(&info, s.list, s.mode), s.count);
    EXPECT_EQ(info.life_count[5], 0);
    EXPECT_EQ(info.life_count[0], 0);
}

TEST_F(OverwriteListsTest, MarkersOfAnHourAreRemovedNotFolders) {
    const std::string d = "/mnt/mmc0/media/normal/20140321";
    root.write(d + "/20140321_07_0000000001.rtx", "");
    root.write(d + "/20140321_07_0000000009.rtx", "");
    root.write(d + "/20140321_08_0000000010.rtx", "");
    root.mkdirs(d + "/20140321_07_folder");
    EXPECT_EQ(remove_pattern_rtx(d.c_str(), "20140321_07_"), 2);
    EXPECT_FALSE(has(d + "/20140321_07_0000000001.rtx"));
    EXPECT_TRUE(has(d + "/20140321_08_0000000010.rtx"));
    EXPECT_TRUE(has(d + "/20140321_07_folder"));
    EXPECT_EQ(remove_pattern_rtx("/mnt/mmc0/none", "x"), 0);
}
}  // namespace
