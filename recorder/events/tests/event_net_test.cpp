// The event word of every id, the network event status, and the merged notification queue.
#include <gtest/gtest.h>

#include "event_fixture.h"
#include "event_status_net.h"
#include "ipc.h"
#include "kv_peer.h"
#include "model.h"

namespace {

// Golden: event bits of the word for every id, written from the bit table by hand.
TEST(EventWord, EveryId) {
    // The low half of each word. Ids 8 to 11 carry the shared bit 0x2 plus one of their own,
    // 0x10000 << (id - 8), so id 10 gives 0x40002. Ids 12 to 15 carry no bit at all, and id 34 has
    // the same 0x8 as id 20.
    const uint32_t lo[EVENT_ID_COUNT] = {
        0x1,     0x1,     0x1,     0x1,     0x1,   0x1,   0x1,   0x1,    // 0-7 motion
        0x10002, 0x20002, 0x40002, 0x80002, 0,     0,     0,     0,      // 8-15 alarm inputs
        0x4,     0x4,     0x4,     0x4,                                  // 16-19 signals
        0x8,     0x10,    0x20,    0x40,    0x80,                        // 20-24 G-sensor
        0x100,   0x100,   0x200,   0x400,   0x1000, 0x1000,               // 25-30
        0,       0,       0x2000,  0x8,                                  // 31-34
    };
    // The high half tells the four signals apart, since they all share 0x4 in the low half. Ids 20
    // to 24 and id 34 share 0x100.
    const uint32_t hi[EVENT_ID_COUNT] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0-15
        0x1, 0x2, 0x4, 0x8,                              // 16-19
        0x100, 0x100, 0x100, 0x100, 0x100,               // 20-24
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0x100,                // 25-34
    };
    for (int id = 0; id < EVENT_ID_COUNT; ++id) {
        unsigned long long w = event_word_of_id(id);
        // The cast keeps the low 32 bits and the shift brings down the high 32, so a bit that
        // lands in the wrong half fails both checks.
        EXPECT_EQ(lo[id], (uint32_t)w) << id;
        EXPECT_EQ(hi[id], (uint32_t)(w >> 32)) << id;
    }
}

// Golden: event-type bits of the merged notification.
TEST(EventWord, NotificationBitOfEveryId) {
    // Not the low half of the event word: id 20 gives 0x4000 here but 0x8 there, and ids 12 to 15
    // give 2 here although their word is 0. One table cannot stand in for the other.
    const uint32_t bit[EVENT_ID_COUNT] = {
        1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 4, 4,  // 0-19
        0x4000, 0x10, 0x20, 0x40, 0x80, 0x100, 0x100, 0x200, 0x400, 0x1000, 0x1000, 0, 0, 0x2000, 0x8,
    };
    for (int id = 0; id < EVENT_ID_COUNT; ++id) EXPECT_EQ(bit[id], CEventNotifyItem::ConvertEventFlag(id)) << id;
    // 35 is EVENT_ID_COUNT, the first id past the table, and has to convert to no bits.
    EXPECT_EQ(0u, CEventNotifyItem::ConvertEventFlag(35));
}

// The EventFixture base is built before net, so the global state is already reset when net is
// constructed. LoadAll then fills the table that the fixture cleared, including the net_send
// flags.
struct NetTest : ::testing::Test, EventFixture {
    CEventStatusNet net;
    NetTest() {
        GetGlobalRegister()->net_service_type = 1;
        LoadAll();
    }
    // One g value serves all three axes, so a merged record shows which trigger supplied its
    // values.
    void Trigger(int id, long sec, long msec, short g = 0) { net.OnNewEvent(id, tv_at(sec, msec), g, g, g); }
    void SetGps(int minute, int second) {
        st_GPS gps = {};
        gps.byStatus = 1;
        gps.wHour = 10, gps.wMinute = (uint16_t)minute, gps.wSecond = (uint16_t)second;
        GetGlobalCurData()->SetGPSValue(&gps);
    }
};

// The merge example: a shock at 10:00:05.300 and a panic at 10:00:05.900 leave as one record.
TEST_F(NetTest, MergedNotificationOfOneSecond) {
    SetGps(0, 5);
    Trigger(EVENT_ID_GS_SHOCK, T + 5, 300);
    SetGps(0, 6);
    Trigger(EVENT_ID_PANIC_BTN, T + 5, 900);
    _net_event_notify_t rec;
    // MergeDue takes only items from seconds strictly before its argument. At T + 5 the second
    // could still gain events, so both items wait until T + 6.
    EXPECT_EQ(0, net.MergeDue(T + 5, &rec)) << "nothing is strictly earlier than second 5";
    ASSERT_EQ(1, net.MergeDue(T + 6, &rec));
    // 0x440 is the shock bit 0x40 joined with the panic bit 0x400.
    EXPECT_EQ(0x440u, +rec.info);
    EXPECT_EQ(0x440u, +rec.type);
    EXPECT_EQ((uint32_t)(T + 5), +rec.time);
    // The record is stamped with the whole second: the 300 and 900 ms of its two items are
    // dropped.
    EXPECT_EQ(0u, +rec.msec);
    EXPECT_EQ(6, +rec.gps.wSecond) << "the GPS record of the newest merged item";
    EXPECT_EQ(0, +rec.gx + rec.gy + rec.gz) << "no emergency item";
    // The merge consumed both items, so a later due second finds nothing.
    EXPECT_EQ(0, net.MergeDue(T + 7, &rec));
}

TEST_F(NetTest, EmergencyItemCarriesItsGValues) {
    Trigger(EVENT_ID_GS_ECALL, T, 0, 1234);
    // A different second from the e-call, yet both leave in one record (0x80 | 0x40 = 0xC0),
    // because a merge takes whatever is due. This shock is newer, but its 77 must not replace the
    // e-call's 1234.
    Trigger(EVENT_ID_GS_SHOCK, T + 1, 0, 77);
    _net_event_notify_t rec;
    ASSERT_EQ(1, net.MergeDue(T + 2, &rec));
    EXPECT_EQ(0xC0u, +rec.type);
    EXPECT_EQ(1234, +rec.gx);
    EXPECT_EQ(1234, +rec.gz);
}

TEST_F(NetTest, WhichTriggersBecomeNetworkEvents) {
    struct Case {
        const char* what;
        int service, apmode, threeGOff, id, queued;
    } cases[] = {
        {"no network program", 0, 0, 0, EVENT_ID_GS_SHOCK, 0},
        {"net_send 0 (alarm input)", 1, 0, 0, EVENT_ID_AI_CH0, 0},
        {"speed 1 with 3G_SEND 0", 1, 0, 0, EVENT_ID_SP_GPS1, 0},
        {"shock", 1, 0, 0, EVENT_ID_GS_SHOCK, 1},
        {"insurer edition, AP mode: shock", 5, 1, 0, EVENT_ID_GS_SHOCK, 0},
        {"insurer edition, AP mode: e-call", 5, 1, 0, EVENT_ID_GS_ECALL, 1},
        {"insurer edition, AP mode: panic", 5, 1, 0, EVENT_ID_PANIC_BTN, 1},
        {"insurer edition, 3G off: shock", 5, 0, 1, EVENT_ID_GS_SHOCK, 0},
        {"insurer edition, 3G off: panic", 5, 0, 1, EVENT_ID_PANIC_BTN, 1},
        {"notification service: still queued", 2, 0, 0, EVENT_ID_GS_SHOCK, 1},
    };
    // The three global settings outlive a row, so each row sets all of them before its event. The
    // fresh object starts with an empty queue, which lets the count be compared with 0 or 1
    // directly.
    for (const Case& c : cases) {
        CEventStatusNet n;
        GetGlobalRegister()->net_service_type = c.service;
        GetGlobalRegister()->vantile_apmode = c.apmode;
        GetGlobalSystem()->SetTemperatue_3g_off(c.threeGOff);
        n.OnNewEvent(c.id, tv_at(T), 0, 0, 0);
        EXPECT_EQ(+c.queued, n.Queue().Count()) << c.what;
        // A refused trigger leaves the network event time at 0 as well, so it opens no clip.
        EXPECT_EQ(+c.queued ? T : 0, n.GetFirstTrigTime(-1)) << c.what;
    }
}

TEST_F(NetTest, NetworkClipFollowsTheNewestEvent) {
    Trigger(EVENT_ID_GS_SHOCK, T, 0);
    Trigger(EVENT_ID_PANIC_BTN, T + 3, 0);
    // Only the newest event is current on the network side: once the panic arrives, asking for the
    // shock by id gives 0.
    EXPECT_EQ(0, net.GetFirstTrigTime(EVENT_ID_GS_SHOCK));
    EXPECT_EQ(T + 3, net.GetFirstTrigTime(-1));
    Trigger(EVENT_ID_PANIC_BTN, T + 3, 500);  // same second: no second item
    EXPECT_EQ(2, net.Queue().Count());
}

TEST_F(NetTest, QueueKeepsTimeOrderAndDropsOldestAtItsBound) {
    CEventNotifyQueue q;
    st_GPS gps = {};
    // Added out of order, at T + 2, T, T + 1 and T + 1 again, so the expected order below comes
    // from sorting and not from insertion.
    q.AddSort(tv_at(T + 2), EVENT_ID_GS_SHOCK, &gps, 0, 0, 0);
    q.AddSort(tv_at(T), EVENT_ID_PANIC_BTN, &gps, 0, 0, 0);
    q.AddSort(tv_at(T + 1), EVENT_ID_GS_ACCEL, &gps, 0, 0, 0);
    q.AddSort(tv_at(T + 1), EVENT_ID_GS_BRAKE, &gps, 0, 0, 0);  // equal time: before the queued one
    const int order[] = {EVENT_ID_PANIC_BTN, EVENT_ID_GS_BRAKE, EVENT_ID_GS_ACCEL, EVENT_ID_GS_SHOCK};
    for (int id : order) {
        CEventNotifyItem* it = q.GetFirst();
        ASSERT_NE(nullptr, it);
        EXPECT_EQ(CEventNotifyItem::ConvertEventFlag(id), +it->Data().type);
        // GetFirst hands the item over, and the caller has to delete it.
        delete it;
    }
    EXPECT_EQ(nullptr, q.GetFirst());

    // 130 items against a bound of 127: those for T, T + 1 and T + 2 go, which leaves T + 3 in
    // front.
    for (int i = 0; i < 130; ++i) q.AddSort(tv_at(T + i), EVENT_ID_GS_SHOCK, &gps, 0, 0, 0);
    EXPECT_EQ(127, q.Count());
    CEventNotifyItem* first = q.GetFirst();
    EXPECT_EQ((uint32_t)(T + 3), +first->Data().time) << "the three oldest were dropped";
    delete first;
}

// The flush on the wire: 64 bytes by service type.
TEST_F(NetTest, FlushSendsByServiceType) {
    KvPeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_GE(ipc_init(), 0);
    SetGps(0, 5);
    Trigger(EVENT_ID_GS_SHOCK, T + 5, 300);
    net.OnUpdateNotifyQueue(T + 6);
    std::vector<uint8_t> f = peer.Take();
    // The message id sits at byte 16 and the 64-byte payload starts at byte 24.
    ASSERT_EQ(16u + 8 + 64, f.size());
    EXPECT_EQ((uint32_t)ipc_net_event_notify, KvPeer::u32(f, 16));
    // Built byte by byte with the time in little-endian order. The GPS record starts at byte 16 of
    // the payload; the minute is 0 and needs no entry.
    std::vector<uint8_t> want(64, 0);
    want[0] = 0x40, want[4] = 0x40;  // info, type
    for (int i = 0; i < 4; ++i) want[8 + i] = (uint8_t)((uint32_t)(T + 5) >> (8 * i));
    want[16] = 1;                     // GPS status
    want[16 + 31] = 10;               // hour
    want[16 + 35] = 5;                // second
    EXPECT_EQ(want, std::vector<uint8_t>(f.begin() + 24, f.end()));

    // Service 5 sends without the e-call setting and service 4 only with it; 2 and 3 send nothing.
    struct Case {
        int service, ecall, sent;
    } cases[] = {{5, 0, 1}, {4, 1, 1}, {4, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    for (const Case& c : cases) {
        GetGlobalRegister()->net_service_type = c.service;
        SYS.usr_cfg.net_upload_notify_ecall = c.ecall;
        CEventStatusNet n;
        n.OnNewEvent(EVENT_ID_PANIC_BTN, tv_at(T + 10), 0, 0, 0);
        n.OnUpdateNotifyQueue(T + 11);
        EXPECT_EQ(+c.sent ? 16u + 8 + 64 : 0u, peer.Take().size()) << c.service << "/" << c.ecall;
        // The flush empties the queue even when nothing is sent, so unsent items do not pile up.
        EXPECT_EQ(0, n.Queue().Count());
    }
}
}  // namespace
