// A card given up while the recorder runs: every holder of card state moves to the card left
// (roles, two-card split, recording counts, driving totals, the overwrite manager's limits and
// hour lists), and the overwrite removes only what that card needs.
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delete_thread.h"
#include "dr_log.h"
#include "drvfile.h"
#include "hour_marker.h"
#include "media_scan.h"
#include "model.h"
#include "overwrite_fixture.h"
#include "sd_card.h"

namespace {

class CardSetTest : public OverwriteTest {
public:
    CardSetTest() {
        root.mkdirs("/mnt/user0");
        model_ctx_set_type(MODEL_RZ6);
        ow_card_set_take();
    }
    ~CardSetTest() override { ow_card_set_take(); }
    time_t at(int hour, int min = 0) { return local_at(2014, 3, 21, hour, min); }
    // The start-up steps on the cards as they are: probe, roles and counts, driving totals, hour
    // lists, the overwrite manager's first pass.
    stOverwriteInfo_t* boot(int mode) {
        m_data.reset(new GlobalData());
        gbl = m_data.get();
        wipe("/tmp");
        root.mkdirs("/tmp");
        GetGlobalRegister()->record_type = mode;
        GetGlobalRegister()->delete_thread_timer = -1;
        SD_probe();
        SD_update_master_ini();
        SD_check_MediaStartPath();
        drvfile_init();
        make_rtx_list_2SD(3);
        Overwrite_Init();
        return OW_get_info();
    }
    void drv(int slot, unsigned long long seq, int hour, size_t size) {
        char name[64];
        snprintf(name, sizeof name, "/mnt/mmc%d/driving/%010llu_20140321_%02d0000.drv", slot, seq, hour);
        root.write(name, std::string(size, 'd'));
    }
    // Every line of an hour list names a marker on `slot`.
    void list_on(const char* list, int slot) {
        const std::string card = "/mnt/mmc" + std::to_string(slot) + "/";
        for (const std::string& l : lines(list)) {
            if (!l.empty()) {
                EXPECT_EQ(l.compare(0, card.size(), card), 0) << list << ": " << l;
            }
        }
    }
};

// Two cards of an RZ6 in record types 1 and 3; the card written (normal card, or the event card
// of type 3) is given up. Both roles, the counts, the driving totals and the overwrite manager
// follow the card left; the given-up card is never touched.
TEST_F(CardSetTest, EveryHolderFollowsTheCardLeft) {
    struct Row {
        int mode, given_up;
    } rows[] = {{1, 0}, {1, 1}, {3, 0}, {3, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE("record type " + std::to_string(row.mode) + ", slot " + std::to_string(row.given_up) +
                     " given up");
        wipe("/mnt");
        const int kept = 1 - row.given_up;
        cards({0, 1}, row.mode);
        // The given-up card holds the oldest hours: an overwrite that still walks it removes them.
        std::vector<std::string> lost = {rec(row.given_up, true, 1, at(4)),
                                         rec(row.given_up, false, 1, at(5))};
        std::vector<std::string> left;
        for (int h = 6; h <= 9; h++) left.push_back(rec(kept, true, (unsigned)h, at(h)));
        const std::string kept_event = rec(kept, false, 2, at(6, 30), 1 << 20);
        drv(row.given_up, 7, 4, 4000);
        drv(row.given_up, 8, 5, 4000);
        drv(row.given_up, 9, 6, 4000);
        drv(kept, 5, 2, 1000);
        drv(kept, 6, 3, 2000);
        set_free_k(0, 10u << 20);
        set_free_k(1, 10u << 20);
        stOverwriteInfo_t* info = boot(row.mode);
        ASSERT_EQ(GetGlobalSystem()->GetSD_count(), 2);
        const unsigned long long drv_seq = GetGlobalSystem()->GetDrvFileSeqNum();
        const unsigned long long normal_seq = GetGlobalSystem()->GetNormalFileSeqNum();

        CLogCapture log;
        ASSERT_EQ(SD_leave_unused(row.given_up), 1);
        CGlobalSystem* sys = GetGlobalSystem();
        EXPECT_EQ(sys->GetSD_count(), 1);
        EXPECT_EQ(sys->GetSD_P1_idx(), kept);
        EXPECT_EQ(sys->GetSD_normal_idx(), kept);
        EXPECT_EQ(sys->GetSD_event_idx(), kept);
        EXPECT_EQ(SD_get_DualCard(), 0);
        EXPECT_EQ(SD_get_diskMgr()->normal_idx, kept);
        EXPECT_EQ(SD_get_diskMgr()->event_idx, kept);
        // Counts of the card left only, in the one-card counters.
        EXPECT_EQ(sys->GetNormalFileCount(), 4);
        EXPECT_EQ(sys->GetEventFileCount(), 1);
        EXPECT_EQ(sys->GetNormalFileCount_P1() + sys->GetEventFileCount_P1(), 0);
        EXPECT_EQ(sys->GetNormalFileCount_P2() + sys->GetEventFileCount_P2(), 0);
        unsigned long long drv_size = 0;
        int drv_count = 0;
        sys->GetDRVFileInfo_SD(&drv_size, &drv_count);
        EXPECT_EQ(drv_count, 2);
        EXPECT_EQ(drv_size, 3000u);
        EXPECT_EQ(sys->GetDrvFileSeqNum(), drv_seq);
        EXPECT_EQ(sys->GetNormalFileSeqNum(), normal_seq);
        EXPECT_EQ(ow_card_set_pending(), 1);

        // The card left needs room: in type 1 the event and one recording under its one-card
        // limit; in type 3 the continuous recordings over their share of its media quota.
        const int64_t one_card_k =
            307200 + ow_driving_allowance_k() + std::max<int64_t>(0, ow_network_reserve_k());
        if (row.mode == 1)
            set_free_k(kept, (uint64_t)one_card_k - 2000);
        else
            set_free_k(kept, 780u << 10);
        DeleteFile_pass(info, g_ow_now);
        EXPECT_EQ(ow_card_set_pending(), 0);
        EXPECT_EQ(info->disk_count, 1);
        EXPECT_EQ(info->fail_count, 0);
        for (const char* l : {RTX_LIST_NORMAL_P1, RTX_LIST_NORMAL_P2, RTX_LIST_EVENT_P1, RTX_LIST_EVENT_P2})
            EXPECT_FALSE(has(l)) << l;
        list_on(RTX_LIST_NORMAL, kept);
        list_on(RTX_LIST_EVENT, kept);
        for (const std::string& f : lost) EXPECT_TRUE(has(f)) << f;
        EXPECT_FALSE(has(left[0]));  // the card left's oldest hour went
        EXPECT_TRUE(has(left[3]));   // its newest stays
        if (row.mode == 1) {
            // Only what one card needs: the second-oldest hour stays.
            EXPECT_FALSE(has(kept_event));
            EXPECT_TRUE(has(left[1]));
            EXPECT_EQ(info->limit_size_k, one_card_k);
        } else {
            EXPECT_TRUE(has(kept_event));  // within its share
            EXPECT_GT(info->media_limit_size_k, 0);
        }
        EXPECT_FALSE(log.Contains("OVERWRITE FAIL"));
    }
}

// A start with a card an earlier run gave up (its flag "F", writes failed) left in its slot: the
// flag load leaves it unused and counts the card left, then the start-up scan counts the same
// recordings. Each counter holds the recordings on the card once, in every record type and
// whichever slot was given up, so the overwrite's first pass removes nothing while the card is
// under its limits (more than half of them: a count made twice would be over).
TEST_F(CardSetTest, StartWithAGivenUpCardCountsEachRecordingOnce) {
    const int kNormal = 520, kEvent = 1520;  // over half of 1,000 normal and 3,000 (or 2,000) event
    for (int mode : {1, 2, 3}) {
        for (int given_up : {0, 1}) {
            SCOPED_TRACE("record type " + std::to_string(mode) + ", slot " + std::to_string(given_up) +
                         " given up");
            wipe("/mnt");
            wipe("/mnt/user0");
            root.mkdirs("/mnt/user0");
            const int kept = 1 - given_up;
            formatted_card(0);
            formatted_card(1);
            set_free_k(0, 10u << 20);
            set_free_k(1, 10u << 20);
            const int normal = mode == 2 ? 0 : kNormal, event = mode == 1 ? 3 : (mode == 2 ? kEvent : 1100);
            const char* hours[] = {"00", "01", "02", "03", "04", "05", "06", "07", "08", "09"};
            for (int i = 0; i < normal; i++)
                recording(kept, "normal", (unsigned)i + 1, "20140321", hours[i % 10]);
            for (int i = 0; i < event; i++)
                recording(kept, "event", (unsigned)i + 1, "20140321", hours[i % 10]);
            recording(given_up, "normal", 9000, "20140320", "10");
            root.write("/mnt/user0/corrupted_sd" + std::to_string(given_up),
                       "F\ncid:" + st_SIM_CARD().cid + "\nw\n");

            m_data.reset(new GlobalData());
            gbl = m_data.get();
            wipe("/tmp");
            root.mkdirs("/tmp");
            GetGlobalRegister()->record_type = mode;
            GetGlobalRegister()->delete_thread_timer = -1;
            SYS.usr_cfg.autoformat = 0;  // the probe runs before the settings are loaded
            SD_probe();
            SYS.usr_cfg.autoformat = 1;
            LoadCorruptedSD();
            ASSERT_EQ(GetGlobalSystem()->GetSD_count(), 1);
            SD_update_master_ini();
            SD_check_MediaStartPath();
            drvfile_init();
            make_rtx_list_2SD(3);
            Overwrite_Init();
            stOverwriteInfo_t* info = OW_get_info();

            CGlobalSystem* sys = GetGlobalSystem();
            EXPECT_EQ(sys->GetSD_P1_idx(), kept);
            EXPECT_EQ(sys->GetNormalFileCount(), normal);
            EXPECT_EQ(sys->GetEventFileCount(), event);
            EXPECT_EQ(sys->GetNormalFileCount_P1() + sys->GetEventFileCount_P1(), 0);
            EXPECT_EQ(sys->GetNormalFileCount_P2() + sys->GetEventFileCount_P2(), 0);

            CLogCapture log;
            DeleteFile_pass(info, g_ow_now);
            EXPECT_FALSE(log.Contains("Count Over"));
            EXPECT_EQ(media_count_recordings(kept, MEDIA_KIND_NORMAL), normal);
            EXPECT_EQ(media_count_recordings(kept, MEDIA_KIND_EVENT), event);
            EXPECT_EQ(media_count_recordings(given_up, MEDIA_KIND_NORMAL), 1);
        }
    }
}

// A start with no card, then a card holding recordings 1 to 9 and driving files 1 and 2 taken in
// by the run-time re-probe (the Wi-Fi SD card handed back): numbering goes on after the card's,
// and a full card removes its oldest recording first, then this run's as well.
TEST_F(CardSetTest, CardTakenInAtRunTimeIsScannedAsAtTheStart) {
    stOverwriteInfo_t* info = boot(1);
    ASSERT_EQ(GetGlobalSystem()->GetValidSD(), 0);
    formatted_card(0);
    auto card_rec = [&](unsigned long long seq, int hour) {
        char name[96];
        snprintf(name, sizeof name, "/mnt/mmc0/media/normal/20140321/%02d/%010llu_20140321_%02d0000_001",
                 hour, seq, hour);
        sparse(std::string(name) + ".mdt", 32 << 20);
        root.write(std::string(name) + ".mdx", std::string(2048, 'x'));
        const time_t t = at(hour);
        struct tm tm;
        localtime_r(&t, &tm);
        char day[] = "/mnt/mmc0/media/normal/20140321";
        update_rtx_normal_2SD(day, &tm, seq, 1);  // its hour's marker, as the recorder left it
        return std::string(name) + ".mdt";
    };
    std::vector<std::string> old;
    for (unsigned i = 1; i <= 9; i++) old.push_back(card_rec(i, (int)i));
    drv(0, 1, 1, 64 * 1024);
    drv(0, 2, 2, 64 * 1024);

    SD_reprobe();
    CGlobalSystem* sys = GetGlobalSystem();
    ASSERT_EQ(sys->GetValidSD(), 1);
    EXPECT_EQ(sys->GetNormalFileSeqNum(), 10u);
    EXPECT_EQ(sys->GetDrvFileSeqNum(), 3u);
    EXPECT_EQ(sys->GetNormalFileCount(), 9);

    // This run's recordings, the second one being written.
    const std::string mine = rec(0, true, 10, at(10, 30));
    rec(0, true, 11, at(11, 30));
    set_free_k(0, 0);
    std::vector<std::string> removed_order;
    for (int pass = 0; pass < 40 && has(mine); pass++) {
        DeleteFile_pass(info, g_ow_now);
        for (const std::string& f : old)
            if (!has(f) && std::find(removed_order.begin(), removed_order.end(), f) == removed_order.end())
                removed_order.push_back(f);
    }
    ASSERT_FALSE(removed_order.empty());
    EXPECT_EQ(removed_order.front(), old.front());
    EXPECT_FALSE(has(mine));
}

}  // namespace
