// The first-recording-time list, and message 23 as the network program receives it.
#include "first_mdt_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "ipc.h"
#include "media_scan.h"
#include "record_ctrl.h"
#include "temp_root.h"

namespace {

// The request takes the endpoint id itself cast to a pointer, not the address of a variable, as
// the call in SetUp shows.
constexpr unsigned long SET_ID = 0xC0044400UL;

// For date 20261214, time 120307 and seq 1 this gives
// /mnt/mmc0/media/normal/20261214/12/0000000001_20261214_120307_001.mdt. The hour directory is the
// first two digits of the time, so time must have at least two characters.
std::string normal_path(const std::string& date, const std::string& time, int seq = 1) {
    char b[96];
    snprintf(b, sizeof(b), "/mnt/mmc0/media/normal/%s/%s/%010d_%s_%s_001.mdt", date.c_str(), time.substr(0, 2).c_str(),
             seq, date.c_str(), time.c_str());
    return b;
}
// One character shorter than a normal path ("event" against "normal"), so the date and time sit
// one position earlier in the name. The second card, mmc1, is used here.
std::string event_path(const std::string& date, const std::string& time, int seq = 1) {
    char b[96];
    snprintf(b, sizeof(b), "/mnt/mmc1/media/event/%s/%s/%010d_%s_%s_001.mdt", date.c_str(), time.substr(0, 2).c_str(),
             seq, date.c_str(), time.c_str());
    return b;
}

class FirstMdt : public ::testing::Test {
protected:
    // The service type must be set before ipc_init, which refuses to open the link when it is 0. A
    // failed ASSERT here skips the test body but still runs TearDown, hence the check on m_peer
    // there.
    void SetUp() override {
        gbl = &m_global;
        m_global.m_register.net_service_type = 1;
        m_peer = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
        ASSERT_GE(m_peer, 0);
        ASSERT_EQ(0, bsp_ioctl(m_peer, SET_ID, reinterpret_cast<void*>(static_cast<intptr_t>(1))));
        ASSERT_GE(ipc_init(), 0);
        IFirstMdtListCtx_Clear();
        IFirstMdtList_Create();
        m_list = IFirstMdtList_Get();
        ASSERT_TRUE(m_list);
    }
    void TearDown() override {
        IFirstMdtList_Destroy();
        ipc_exit();
        if (m_peer >= 0) bsp_close(m_peer);
        // gbl points into the fixture, so it is cleared before m_global goes away.
        gbl = nullptr;
    }
    // Seconds carried by each message 23 the network program received so far.
    std::vector<int> Sent() {
        std::vector<int> out;
        for (;;) {
            pollfd p{m_peer, POLLIN, 0};
            // A timeout of 0 takes just what is already queued, so an empty result means nothing
            // was sent up to this call. Each call also drains the queue, and the next one reports
            // new messages alone.
            if (bsp_poll(&p, 1, 0) != 1) break;
            uint8_t b[4096];
            const ssize_t n = bsp_read(m_peer, b, sizeof(b));
            if (n <= 0) break;
            EXPECT_EQ(16 + 8 + 4, n) << "frame of message 23: header, id and sequence, 4-byte seconds";
            if (n != 28) continue;
            EXPECT_EQ(23u, (uint32_t)(b[16] | b[17] << 8 | b[18] << 16 | b[19] << 24));
            // Seconds are the four bytes after the 16-byte header, the id and the sequence, low
            // byte first. The top byte is widened to unsigned before the shift so that it cannot
            // run into the sign bit of an int.
            out.push_back((int)(b[24] | b[25] << 8 | b[26] << 16 | (uint32_t)b[27] << 24));
        }
        return out;
    }
    void Touch(const std::string& logical) { m_root.write(logical, "x"); }

    TempRoot m_root;
    GlobalData m_global;
    int m_peer = -1;
    CFirstMdtList* m_list = nullptr;
};

TEST_F(FirstMdt, KeysComeFromTheFixedPositionsOfTheNames) {
    const std::string n = normal_path("20261214", "120307");
    ASSERT_EQ(69u, n.size());
    CLogCapture log;
    IFirstMdtList_OnNewMdt(n.c_str());
    EXPECT_EQ("20261214_120307", m_list->GetFirstMdtText());
    EXPECT_EQ(1797249787, IFirstMdtList_GetFirstMdtSec()) << "the name's time read as UTC";
    // Same length, but the last letter makes the extension .mdx, so the check has to look at the
    // extension and not just at the length.
    const std::string mdx = n.substr(0, n.size() - 1) + "x";
    IFirstMdtList_OnNewMdt(mdx.c_str());
    EXPECT_TRUE(log.Contains("is incorrect filename"));
    IFirstMdtList_OnNewMdt("/mnt/mmc0/media/normal/x.mdt");
    // Neither the .mdx name nor the short one was added, so the first file is still the single
    // entry.
    EXPECT_EQ(1u, m_list->Size());
    const std::string e = event_path("20261213", "235959");
    ASSERT_EQ(68u, e.size());
    IFirstMdtList_OnNewMdt(e.c_str());
    EXPECT_EQ("20261213_235959", m_list->GetFirstMdtText()) << "an older file becomes the first";
}

// Files a and b share one second on different cards, and c is an hour later.
// IFirstMdtList_OnRemoveMdt gets no path, so the list has to find out by itself which file is
// gone.
TEST_F(FirstMdt, RemovalFollowsTheFilesOnTheCardAndNotifies) {
    const std::string a = normal_path("20261214", "100000", 1);
    const std::string b = event_path("20261214", "100000", 1);
    const std::string c = normal_path("20261214", "110000", 2);
    for (const auto& p : {a, b, c}) {
        Touch(p);
        IFirstMdtList_BuildMdtAddFile(p.c_str());
    }
    IFirstMdtList_BuildMdtComplete();
    EXPECT_TRUE(Sent().empty()) << "notification is off";
    IFirstMdtList_SetNotify(1);
    IFirstMdtList_SetNotify(1);
    const int t10 = CFirstMdtList::ConvertKey("20261214_100000");
    EXPECT_EQ(std::vector<int>{t10}, Sent()) << "switching on twice sends once";
    // One of two files of the same second goes: the first time stays.
    bsp_unlink(a.c_str());
    IFirstMdtList_OnRemoveMdt();
    EXPECT_EQ(t10, IFirstMdtList_GetFirstMdtSec());
    EXPECT_TRUE(Sent().empty());
    bsp_unlink(b.c_str());
    IFirstMdtList_OnRemoveMdt();
    // With b gone no file of 10:00:00 is left, so the first time moves to c and is sent once.
    EXPECT_EQ(std::vector<int>{CFirstMdtList::ConvertKey("20261214_110000")}, Sent());
    bsp_unlink(c.c_str());
    IFirstMdtList_OnRemoveMdt();
    EXPECT_EQ(0u, m_list->Size());
    EXPECT_EQ(0, IFirstMdtList_GetFirstMdtSec());
    // An emptied list is announced as 0, the same value the getter returns.
    EXPECT_EQ(std::vector<int>{0}, Sent());
}

TEST_F(FirstMdt, ImpossibleDatesAreDropped) {
    // An impossible or short key gives -1, because 0 is a valid result: the first second of 1970.
    EXPECT_EQ(-1, CFirstMdtList::ConvertKey("20260231_120000"));
    EXPECT_EQ(-1, CFirstMdtList::ConvertKey("2026"));
    EXPECT_EQ(0, CFirstMdtList::ConvertKey("19700101_000000"));
    // As text, 20260231 sorts before 20260301, so this entry would become the first time if it
    // were kept.
    IFirstMdtList_BuildMdtAddFile(normal_path("20260231", "120000").c_str());
    IFirstMdtList_BuildMdtAddFile(normal_path("20260301", "080000", 2).c_str());
    IFirstMdtList_BuildMdtComplete();
    EXPECT_EQ("20260301_080000", m_list->GetFirstMdtText());
    EXPECT_EQ(1u, m_list->Size());
}

// TearDown calls IFirstMdtList_Destroy a second time after this test, so that call has to cope
// with a missing object too.
TEST_F(FirstMdt, WithoutTheObjectEverythingIsANoOp) {
    IFirstMdtList_Destroy();
    IFirstMdtList_OnNewMdt(normal_path("20261214", "120307").c_str());
    IFirstMdtList_OnRemoveMdt();
    IFirstMdtList_SetNotify(1);
    EXPECT_EQ(0, IFirstMdtList_GetFirstMdtSec());
    EXPECT_TRUE(Sent().empty());
}

TEST_F(FirstMdt, SenderFrame) {
    // Four different bytes make a wrong byte order visible.
    EXPECT_GT(net_notify_firstMdtSec(0x01020304), 0);
    EXPECT_EQ(std::vector<int>{0x01020304}, Sent());
}

}  // namespace

// The start-up scan lists the recordings already on the card: the first time announced is the
// oldest of them, not the first recording of this boot.
TEST_F(FirstMdt, StartUpScanListsTheRecordingsOnTheCard) {
    record_load_StaticParam();
    Touch(normal_path("20261201", "080000", 1));
    Touch(normal_path("20261210", "093000", 2));
    // Written out in full because event_path names the second card, while this event file lies on
    // the first.
    Touch("/mnt/mmc0/media/event/20261205/10/0000000001_20261205_100000_001.mdt");
    int count = 0;
    EXPECT_EQ(3u, GetLastMediaFile_2SD(nullptr, 0, MEDIA_KIND_NORMAL, &count));
    GetLastMediaFile_2SD(nullptr, 0, MEDIA_KIND_EVENT, &count);
    GetLastMediaFile_2SD(nullptr, 0, MEDIA_KIND_NORMAL, &count);  // a second scan adds nothing
    IFirstMdtList_BuildMdtComplete();
    EXPECT_EQ(3u, m_list->Size());
    const std::string now = normal_path("20261214", "120000", 3);
    Touch(now);
    // The new recording is later than the three scanned ones, so it must not displace
    // 20261201_080000. Notification is still off here, which is why one message in total is
    // expected below.
    IFirstMdtList_OnNewMdt(now.c_str());
    IFirstMdtList_SetNotify(1);
    EXPECT_EQ(std::vector<int>{CFirstMdtList::ConvertKey("20261201_080000")}, Sent());
    record_Cleanup();
}
