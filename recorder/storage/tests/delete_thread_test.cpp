#include "delete_thread.h"

#include <thread>

#include "card_switch.h"
#include "dr_log.h"
#include "overwrite_fixture.h"

namespace {
constexpr int REC_K = 32768 + 2;  // a 32 MiB recording and its 2 KB index, as the removal counts them

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

class DeleteThreadTest : public OverwriteTest {
public:
    DeleteThreadTest() {
        // An ask for a pass is the process's: one an earlier test left is taken here.
        stDeleteTimer drain;
        drain.since_pass = 1000;
        delete_timer_tick(&drain, 0);
    }
    // The start-up steps the overwrite manager relies on: lists from the cards, limits.
    stOverwriteInfo_t* start() {
        make_rtx_list_2SD(3);
        stOverwriteInfo_t* info = OW_get_info();
        memset(info, 0, sizeof *info);
        info->overwrite_enable = 1;
        info->start_normal_seq_num = GetGlobalSystem()->GetNormalFileSeqNum() - 1;
        info->start_event_seq_num = GetGlobalSystem()->GetEventFileSeqNum() - 1;
        OW_Calculate_limit(info);
        return info;
    }
    static int64_t limit_k(int cards) { return cards * 307200 + (cards == 2 ? 307200 : 0) + 131 * 1024 + 102400; }
    time_t at(int hour, int min = 0) { return local_at(2014, 3, 21, hour, min); }
};

TEST_F(DeleteThreadTest, RecordModeDecidesWhichKindGoesFirst) {
    struct Case {
        int mode;
        std::vector<bool> gone;  // n1 n2 n3 e1 e2 e3
    } cases[] = {
        {1, {true, false, false, true, true, true}},   // events first, then the oldest continuous
        {4, {true, false, false, true, true, true}},
        {2, {true, true, true, true, false, false}},   // continuous first, then the oldest event
    };
    for (const Case& c : cases) {
        wipe("/mnt/mmc0");
        m_data.reset(new GlobalData());
        gbl = m_data.get();
        GetGlobalSystem()->SetDRVFileInfo_SD(0, 0);
        cards({0}, c.mode);
        GetGlobalSystem()->SetNormalFileSeqNum(1);
        GetGlobalSystem()->SetEventFileSeqNum(1);
        std::vector<std::string> r = {rec(0, true, 1, at(7)),  rec(0, true, 2, at(7, 5)), rec(0, true, 3, at(8)),
                                      rec(0, false, 1, at(9)), rec(0, false, 2, at(9, 5)), rec(0, false, 3, at(10))};
        // One more recording of each kind made in this run, in the current hour.
        rec(0, true, 4, at(12));
        rec(0, false, 4, at(12));
        stOverwriteInfo_t* info = start();
        set_free_k(0, limit_k(1) - 3 * REC_K - 100);  // four recordings must go
        info->start_normal_seq_num = info->start_event_seq_num = 3;
        ASSERT_EQ(OW_Check_Disk(info), 1);
        EXPECT_EQ(OW_Do_remove(info), 0);
        for (size_t i = 0; i < r.size(); i++) EXPECT_EQ(!has(r[i]), c.gone[i]) << "mode " << c.mode << " " << r[i];
        EXPECT_GE(info->free_size_k, info->limit_size_k);
    }
}

TEST_F(DeleteThreadTest, HourIsFinishedWithItsFolderAndMarkers) {
    cards({0}, 1);
    std::string a = rec(0, true, 1, at(7)), b = rec(0, true, 2, at(7, 5));
    root.write("/mnt/mmc0/media/normal/20140321/20140321_07_0000000001.rtx", "");  // a stale marker
    stOverwriteInfo_t* info = start();
    rec(0, true, 3, at(12));  // in progress
    set_free_k(0, 50 * 1024);
    ASSERT_EQ(OW_Check_Disk(info), 1);
    OW_Do_remove(info);
    EXPECT_FALSE(has(a));
    EXPECT_FALSE(has(b));
    EXPECT_FALSE(has("/mnt/mmc0/media/normal/20140321/07"));
    EXPECT_FALSE(has("/mnt/mmc0/media/normal/20140321/20140321_07_0000000002.rtx"));
    EXPECT_FALSE(has("/mnt/mmc0/media/normal/20140321/20140321_07_0000000001.rtx"));
    EXPECT_EQ(lines(RTX_LIST_NORMAL),
              (std::vector<std::string>{"", "/mnt/mmc0/media/normal/20140321/20140321_12_0000000003.rtx"}));
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileCount(), 1);
}

TEST_F(DeleteThreadTest, RecordingInProgressAndTheLastTwoHoursStay) {
    cards({0}, 1);
    GetGlobalSystem()->SetNormalFileSeqNum(9);
    std::string prev = rec(0, true, 9, at(11, 50));
    std::string done = rec(0, true, 10, at(12, 0));
    stOverwriteInfo_t* info = start();  // started with 10 as the last sequence made
    std::string cur = rec(0, true, 11, at(12, 1));
    set_free_k(0, 50 * 1024);
    ASSERT_EQ(OW_Check_Disk(info), 1);
    CLogCapture log;
    EXPECT_EQ(OW_Do_remove(info), 0);
    EXPECT_FALSE(has(prev));
    EXPECT_FALSE(has(done));
    EXPECT_TRUE(has(cur));
    EXPECT_TRUE(log.Contains("same sequence(recording file) skip"));
    EXPECT_TRUE(log.Contains("loop normal skip request"));
    EXPECT_TRUE(has("/mnt/mmc0/media/normal/20140321/11"));
    EXPECT_TRUE(has("/mnt/mmc0/media/normal/20140321/20140321_11_0000000009.rtx"));
    EXPECT_TRUE(has("/mnt/mmc0/media/normal/20140321/20140321_12_0000000011.rtx"));
    EXPECT_EQ(lines(RTX_LIST_NORMAL).size(), 2u);
    EXPECT_EQ(lines(RTX_LIST_NORMAL)[0], "/mnt/mmc0/media/normal/20140321/20140321_11_0000000009.rtx");
}

TEST_F(DeleteThreadTest, ThreeEmptyPassesEndInTheCardFullStop) {
    cards({0}, 1);
    GetGlobalSystem()->SetNormalFileSeqNum(10);
    stOverwriteInfo_t* info = start();
    rec(0, true, 10, at(12, 1));  // only the recording in progress
    set_free_k(0, 50 * 1024);
    stDeleteTimer timer;
    CLogCapture log;
    EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 400);
    EXPECT_EQ(info->fail_count, 1);
    delete_timer_passed(&timer, 400);
    int ticks = 1;
    while (!delete_timer_tick(&timer, 0)) ticks++;
    EXPECT_EQ(ticks, 200);  // the next pass 20 s later

    // A pass that frees something resets the count.
    std::string old = rec(0, false, 1, at(7));
    rec(0, false, 2, at(7, 5));  // the newest event stays: it may still be written
    EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 0);
    EXPECT_FALSE(has(old));
    EXPECT_EQ(info->fail_count, 0);

    EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 400);
    EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 400);
    EXPECT_EQ(info->check_stop, 0);
    EXPECT_FALSE(log.Contains("OVERWRITE FAIL!!!!"));
    EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 400);
    EXPECT_TRUE(log.Contains("OVERWRITE FAIL!!!!"));
    EXPECT_EQ(info->check_stop, 1);
    EXPECT_EQ(regGet_recordOndisable_SDfull(), 1);
    EXPECT_EQ(GetGlobalSystem()->GetSDError() & 16u, 16u);
    EXPECT_EQ(GetGlobalStatus()->GetSDErrorInfo(), 0x400000);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(14), 1);
    EXPECT_EQ(g_ow_calls.record_off, 1);
    EXPECT_EQ(g_ow_calls.event_value, -1);
    log.Clear();
    EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 0);
    EXPECT_TRUE(log.Contains("Overwrite checked always Stop:         [STOP]"));
}

// A count over its limit with room to spare: only that kind goes; events first holds for a
// shortage of space.
TEST_F(DeleteThreadTest, CountOverItsLimitRemovesThatKindOnly) {
    cards({0}, 4);
    std::vector<std::string> normals;
    for (int i = 0; i < 1001; i++) normals.push_back(rec(0, true, (unsigned)i + 1, at(7) + i * 3, 4096));
    std::vector<std::string> events = {rec(0, false, 1, at(8)), rec(0, false, 2, at(9)),
                                       rec(0, false, 3, at(10))};
    stOverwriteInfo_t* info = start();
    set_free_k(0, 8ULL << 20);
    EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 0);
    for (const std::string& e : events) EXPECT_TRUE(has(e)) << e;
    EXPECT_FALSE(has(normals[0]));
    EXPECT_TRUE(has(normals[1]));
    EXPECT_EQ(GetGlobalSystem()->GetNormalFileCount(), 1000);
    EXPECT_EQ(GetGlobalSystem()->GetEventFileCount(), 3);
}

// A pass that needs no removal ends a row of failed ones; only three in a row stop recording.
TEST_F(DeleteThreadTest, PassWithRoomEndsTheFailureRow) {
    cards({0}, 1);
    GetGlobalSystem()->SetNormalFileSeqNum(10);
    stOverwriteInfo_t* info = start();
    rec(0, true, 10, at(12, 1));  // only the recording in progress
    for (int round = 0; round < 2; round++) {
        set_free_k(0, 50 * 1024);
        EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 400);
        EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 400);
        set_free_k(0, 8ULL << 20);  // hours later the card has room again
        EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 0);
        EXPECT_EQ(info->fail_count, 0);
    }
    EXPECT_EQ(info->check_stop, 0);
    EXPECT_EQ(regGet_recordOndisable_SDfull(), 0);
}

// The hour walk stops at once when the overwrite is paused or the card becomes unusable (the
// Wi-Fi card control unmounts both slots): the markers then look missing, and their lines stay.
TEST_F(DeleteThreadTest, WalkStopsOnPauseOrUnusableCard) {
    static int s_trigger;
    static void (*s_action)();
    static std::string s_media;
    s_media = root.host("/mnt/mmc0/media");
    for (void (*action)() : {+[] { GetGlobalStatus()->SetOverwritePauseRequest(1); },
                             +[] { GetGlobalSystem()->SetValidSD(0); }}) {
        wipe("/mnt/mmc0");
        m_data.reset(new GlobalData());
        gbl = m_data.get();
        GetGlobalSystem()->SetDRVFileInfo_SD(0, 0);
        cards({0}, 1);
        for (int h = 3; h < 9; h++) rec(0, true, (unsigned)h, at(h));
        stOverwriteInfo_t* info = start();
        set_free_k(0, 50 * 1024);
        ASSERT_EQ(OW_Check_Disk(info), 1);
        const std::vector<std::string> before = lines(RTX_LIST_NORMAL);
        s_trigger = 0;
        s_action = action;
        // The first line's pause: the card goes away and the stop comes meanwhile.
        storage_set_sleep([](int ms) {
            if (ms == 10 && s_trigger++ == 0) {
                s_action();
                std::error_code ec;
                std::filesystem::remove_all(s_media, ec);
            }
        });
        int request = 0;
        info->ne_type = 0;
        OW_Do_remove_file(info, &request);
        storage_set_sleep(storage_test_sleep);
        EXPECT_EQ(request, -1);
        EXPECT_EQ(lines(RTX_LIST_NORMAL), before);
    }
}

// Cleared lines are passed over without a pause, and every try feeds the watchdog: a pass over
// a long list on a nearly full card never leaves the watchdog unfed for long.
TEST_F(DeleteThreadTest, LongListKeepsTheWatchdogFed) {
    static std::vector<int> feeds;
    feeds.clear();
    st_OVERWRITE_SERVICES s = {};
    s.wdt_update = [](int id) {
        if (id == 7) feeds.push_back(g_storage_paused_ms);
    };
    ow_set_services(&s);
    cards({0}, 1);
    GetGlobalSystem()->SetNormalFileSeqNum(10);
    stOverwriteInfo_t* info = start();
    rec(0, true, 10, at(12, 1));  // only the recording in progress
    // About ten days of hours removed in this run.
    std::string list;
    for (int i = 0; i < 400; i++) list += std::string(RTX_LINE_NORMAL - 1, '\0') + "\n";
    list += root.read(RTX_LIST_NORMAL);
    root.write(RTX_LIST_NORMAL, list);
    root.write(RTX_LIST_EVENT, list.substr(0, 400 * RTX_LINE_NORMAL));
    set_free_k(0, 50 * 1024);
    g_storage_paused_ms = 0;
    EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 400);
    feeds.push_back(g_storage_paused_ms);
    int last = 0, gap = 0;
    for (int t : feeds) {
        gap = std::max(gap, t - last);
        last = t;
    }
    EXPECT_LE(gap, 10000) << "fed " << feeds.size() << " times over " << last << " ms";
    EXPECT_GE(feeds.size(), 24u);
}

TEST_F(DeleteThreadTest, OneCardDualModeKeepsAKindWithinItsShare) {
    cards({0}, 3);
    std::vector<std::string> normals;
    for (int i = 0; i < 40; i++) normals.push_back(rec(0, true, (unsigned)i + 1, at(i / 4, (i % 4) * 10)));
    std::string e1 = rec(0, false, 1, at(1), 1 << 20), e2 = rec(0, false, 2, at(2), 1 << 20);
    set_free_k(0, 500000);
    stOverwriteInfo_t* info = start();
    ASSERT_GT(info->media_limit_size_k, 0);
    ASSERT_EQ(OW_Check_Disk(info), 1);
    ASSERT_GT(info->normal_used_size_k, info->normal_limit_size_k);
    ASSERT_LT(info->event_used_size_k, info->event_limit_size_k);
    OW_Do_remove(info);
    EXPECT_TRUE(has(e1));
    EXPECT_TRUE(has(e2));
    EXPECT_FALSE(has(normals[0]));
    EXPECT_TRUE(has(normals.back()));
    EXPECT_LE(info->normal_used_size_k + info->event_used_size_k, info->media_limit_size_k);
}

TEST_F(DeleteThreadTest, TwoCardsOldestHourFirstWhicheverCard) {
    cards({0, 1}, 1);
    std::string older = rec(1, true, 1, at(7)), newer = rec(0, true, 2, at(8));
    rec(0, true, 3, at(12));
    stOverwriteInfo_t* info = start();
    set_free_k(0, 1000000);
    set_free_k(1, limit_k(2) - 1000000 - 100);
    ASSERT_EQ(OW_Check_Disk(info), 1);
    OW_Do_remove(info);
    EXPECT_FALSE(has(older));
    EXPECT_TRUE(has(newer));
}

TEST_F(DeleteThreadTest, DualModeTwoCardsEachCardOnItsOwn) {
    cards({0, 1}, 3);
    // P1 holds continuous recordings and events an earlier run left; P2 the other way round.
    std::string p1n = rec(0, true, 1, at(6)), p1e = rec(0, false, 1, at(7));
    std::string p2e = rec(1, false, 2, at(6)), p2n = rec(1, true, 2, at(7));
    rec(0, true, 3, at(12));
    rec(1, false, 3, at(12));
    stOverwriteInfo_t* info = start();
    set_free_k(0, 307200 + 131 * 1024 + 102400 - 100);
    set_free_k(1, 307200 - 100);
    EXPECT_EQ(DeleteFile_pass(info, g_ow_now), 0);
    EXPECT_FALSE(has(p1e));  // P1: events before continuous recordings
    EXPECT_TRUE(has(p1n));
    EXPECT_FALSE(has(p2n));  // P2: continuous recordings before events
    EXPECT_TRUE(has(p2e));
    EXPECT_EQ(g_ow_calls.removed_mdt, 2);
}

TEST_F(DeleteThreadTest, StartUpSwitchesAtOncePassesOnlyRequest) {
    cards({0, 1}, 1);
    set_free_k(0, 100 * 1024);
    set_free_k(1, 5000 * 1024);
    Overwrite_Init();
    EXPECT_EQ(GetGlobalSystem()->GetSD_normal_idx(), 1);
    EXPECT_EQ(GetGlobalRegister()->delete_thread_flag.load(), 0);
    set_free_k(1, 100 * 1024);
    g_ow_now = local_at(2014, 3, 21, 12, 59);
    DeleteFile_pass(OW_get_info(), g_ow_now);
    EXPECT_EQ(GetGlobalSystem()->GetSD_normal_idx(), 1);
    EXPECT_EQ(GetGlobalRegister()->delete_thread_flag.load(), 1);
    EXPECT_EQ(GetGlobalRegister()->delete_thread_timer.load(), 0);
}

TEST_F(DeleteThreadTest, PassTiming) {
    stDeleteTimer t;
    int ticks = 1;
    while (!delete_timer_tick(&t, 0)) ticks++;
    EXPECT_EQ(ticks, 300);  // 30 s after the start
    delete_timer_passed(&t, 0);
    ticks = 1;
    while (!delete_timer_tick(&t, 0)) ticks++;
    EXPECT_EQ(ticks, 600);  // then 60 s apart
    delete_timer_passed(&t, -1);
    for (int i = 1; i < 600; i++) ASSERT_EQ(delete_timer_tick(&t, 0), 0);
    EXPECT_EQ(delete_timer_tick(&t, 1), 0);  // postponed while busy
    EXPECT_EQ(delete_timer_tick(&t, 1), 0);
    EXPECT_EQ(delete_timer_tick(&t, 0), 1);

    cards({0}, 1);
    EXPECT_EQ(delete_pass_busy(), 0);
    GetGlobalStatus()->SetOverwritePauseRequest(1);
    EXPECT_EQ(delete_pass_busy(), 1);
    GetGlobalStatus()->SetOverwritePauseRequest(0);
    GetGlobalRegister()->sys_status = SYS_STATUS_FORMAT;
    EXPECT_EQ(delete_pass_busy(), 1);
}

// Writers on a full card ask for a pass every second. An ask may bring a pass forward (it removes
// what it can), but the failures that stop recording for the run come from the timed passes
// alone: the card-full stop comes no sooner than without the asks.
TEST_F(DeleteThreadTest, AsksDoNotBringTheCardFullStopSooner) {
    cards({0}, 1);
    GetGlobalSystem()->SetNormalFileSeqNum(10);
    stOverwriteInfo_t* info = start();
    auto ticks_to_stop = [&](bool asks) {
        info->fail_count = info->check_stop = info->disk_full = 0;
        stDeleteTimer drain;
        drain.since_pass = 1000;
        delete_timer_tick(&drain, 0);  // no ask left from before
        stDeleteTimer t;
        for (int tick = 1; tick <= 3000; tick++) {
            if (asks && tick % 10 == 0) DeleteFile_AskPass();
            DeleteFile_tick(&t, info, g_ow_now);
            if (info->check_stop == 1) return tick;
        }
        return -1;
    };
    rec(0, true, 10, at(12, 1));  // only the recording in progress
    set_free_k(0, 50 * 1024);
    const int unasked = ticks_to_stop(false);
    EXPECT_EQ(unasked, 700);  // 30 s to the first pass, then 20 s apart
    const unsigned before = delete_thread_passes();
    EXPECT_GE(ticks_to_stop(true), unasked);
    EXPECT_LE(delete_thread_passes() - before, 3u + 1u) << "one asked pass, then the asks wait";

    // An ask on a card where something can go removes it 5 s after the last pass.
    info->fail_count = info->check_stop = info->disk_full = 0;
    std::string old = rec(0, false, 1, at(7));
    rec(0, false, 2, at(7, 5));
    set_free_k(0, 50 * 1024);
    stDeleteTimer t;
    for (int tick = 1; tick <= 50; tick++) {
        DeleteFile_AskPass();
        DeleteFile_tick(&t, info, g_ow_now);
    }
    EXPECT_FALSE(has(old));
    EXPECT_EQ(info->fail_count, 0);
}

// A card-set change brings the next pass forward only when that pass can take it: with the
// recording stopped by a full card, or no usable card, the passes keep their minute.
TEST_F(DeleteThreadTest, PendingCardSetChangeForcesOnlyAPassThatCanTakeIt) {
    struct Row {
        const char* name;
        int valid_sd, check_stop;
        unsigned max_passes;
        bool taken;
    } rows[] = {
        {"can be taken", 1, 0, 2, true},
        {"card-full stop", 1, 1, 1, false},
        {"no usable card", 0, 0, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cards({0}, 1);
        stOverwriteInfo_t* info = start();
        info->check_stop = r.check_stop;
        GetGlobalSystem()->SetValidSD(r.valid_sd);
        ow_card_set_changed();
        stDeleteTimer t;
        t.counter = 0;
        CLogCapture log;
        const unsigned before = delete_thread_passes();
        EXPECT_EQ(DeleteFile_tick(&t, info, g_ow_now), r.taken ? DELETE_PASS_TIMED : 0);
        for (int tick = 2; tick <= 600; tick++) DeleteFile_tick(&t, info, g_ow_now);
        EXPECT_LE(delete_thread_passes() - before, r.max_passes);
        EXPECT_LE(count_of(log.Text(), "Overwrite checked always Stop"), 1);
        EXPECT_EQ(ow_card_set_pending(), r.taken ? 0 : 1);
        ow_card_set_take();
    }
}

// The hour lists rebuilt for a changed card set: the walk of the cards does not hold the lists'
// lock (the record thread adds its new hour meanwhile), and the hour added during the walk is
// in the lists put in place.
namespace rebuild {
DeleteThreadTest* g_test = nullptr;
bool g_lock_free = false;
int g_walk_pauses = 0;
void during_walk(int) {
    if (g_walk_pauses++ != 0 || !g_test) return;
    std::thread probe([] {
        g_lock_free = rtx_list_mutex().try_lock();
        if (g_lock_free) rtx_list_mutex().unlock();
    });
    probe.join();
    if (g_lock_free) g_test->rec(0, true, 20, local_at(2014, 3, 21, 11, 10));  // the record thread's new hour
}
}  // namespace rebuild

TEST_F(DeleteThreadTest, CardSetRebuildLeavesTheListsOpenToTheRecordThread) {
    cards({0}, 1);
    rec(0, true, 1, at(7));
    rec(0, true, 2, at(9));
    stOverwriteInfo_t* info = start();
    ow_card_set_changed();
    rebuild::g_test = this;
    rebuild::g_lock_free = false;
    rebuild::g_walk_pauses = 0;
    storage_set_sleep(rebuild::during_walk);
    EXPECT_EQ(OW_apply_card_set(info), 1);
    storage_set_sleep(storage_test_sleep);
    rebuild::g_test = nullptr;
    EXPECT_GT(rebuild::g_walk_pauses, 0);
    EXPECT_TRUE(rebuild::g_lock_free) << "the walk held the lists' lock";
    const std::vector<std::string> hours = lines(RTX_LIST_NORMAL);
    ASSERT_EQ(hours.size(), 3u);
    EXPECT_EQ(hours[2], "/mnt/mmc0/media/normal/20140321/20140321_11_0000000020.rtx");
    EXPECT_FALSE(has(std::string(RTX_LIST_NORMAL) + ".new"));
}

TEST_F(DeleteThreadTest, ThreadEndsByTheQuitRule) {
    static std::vector<std::pair<int, int>> wdt;
    wdt.clear();
    st_OVERWRITE_SERVICES s = {};
    s.wdt_register = [](int id, int on) { wdt.push_back({id, on}); };
    ow_set_services(&s);
    cards({0}, 1);
    GetGlobalStatus()->SetThreadQuit(1);
    GetGlobalStatus()->SetShutdown(7);
    EXPECT_EQ(DeleteFileThread(nullptr), nullptr);
    EXPECT_EQ(GetGlobalSystem()->GetSDAccessThread() & (1u << 7), 0u);
    EXPECT_EQ(GetGlobalStatus()->GetThreadB(7), 0u);
    EXPECT_EQ(GetGlobalStatus()->GetShutdownThreadB(7), 0u);
    EXPECT_EQ(wdt, (std::vector<std::pair<int, int>>{{7, 1}, {7, 0}}));
}
}  // namespace
