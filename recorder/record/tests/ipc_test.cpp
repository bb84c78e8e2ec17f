// The recorder's end of the network link, checked against a peer that frames and reads the
// bytes by hand: golden frames of every message the recorder sends, media items, the
// hand-out of every message it receives, and the refusal of malformed frames.
#include "ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "sim_mq.h"
#include "temp_root.h"
#include "test_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends low byte first whatever the host's byte order, so expected frames don't depend on how
// the machine stores integers.
void le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The reverse of le32; p must have four readable bytes.
uint32_t rd32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// A frame as the network program writes it: src 2, dst 1, reserved 0, body length, id, seq 0.
Bytes net_frame(uint32_t id, const Bytes& data, uint32_t src = 2, uint32_t dst = 1) {
    Bytes f;
    // Source and destination are masks with one bit per endpoint id: the network program, id 1, is
    // 2, a third endpoint with id 2 is 4, and the recorder is 1. The optional arguments let tests
    // forge either field.
    le32(f, src);
    le32(f, dst);
    le32(f, 0);
    // The length counts the id, the sequence and the data, but not the 16 bytes before them. With
    // 4 data bytes the field is 12 and the whole frame is 28 bytes.
    le32(f, 8 + data.size());
    le32(f, id);
    le32(f, 0);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
// The terminator is part of the data unless nul is false, so it counts in the frame's length.
Bytes text(const std::string& s, bool nul = true) {
    Bytes b(s.begin(), s.end());
    if (nul) b.push_back(0);
    return b;
}
Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) le32(b, w);
    return b;
}

// Its argument is the id as a plain value, while MTQ_OPEN and MTQ_GET below take a 264-byte record
// and MTQ_RELEASE takes nothing.
constexpr unsigned long IPC_SET_ID = 0xC0044400UL;
constexpr unsigned long MTQ_OPEN = 0xC1084400UL;
constexpr unsigned long MTQ_GET = 0xC1084404UL;
constexpr unsigned long MTQ_RELEASE = 0x4405UL;

class IpcLink : public ::testing::Test {
protected:
    // No endpoint is opened here: each test opens the ends it needs and calls ipc_init itself, so
    // that it can change the settings or the devices first.
    void SetUp() override {
        gbl = &m_global;
        m_global.m_register.net_service_type = 1;
    }
    void TearDown() override {
        // Also runs after tests that closed the link themselves or whose ipc_init was refused, so
        // ipc_exit must accept being called on a closed link.
        ipc_exit();
        if (m_peer >= 0) bsp_close(m_peer);
        if (m_media >= 0) bsp_close(m_media);
        gbl = nullptr;
    }
    // The network program's message endpoint (id 1).
    void OpenPeer() {
        m_peer = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
        ASSERT_GE(m_peer, 0);
        ASSERT_EQ(0, bsp_ioctl(m_peer, IPC_SET_ID, reinterpret_cast<void*>(static_cast<intptr_t>(1))));
    }
    // The network program's end of the media queue (receiver, depth 100).
    void OpenMediaReceiver() {
        m_media = bsp_open("/dev/multitarget_queue", O_RDWR | O_CLOEXEC);
        ASSERT_GE(m_media, 0);
        // Layout of the open record: stream name at 0, endpoint name at 128, role at 256, depth at
        // 260. The zero fill ends both names and supplies the upper bytes of the two little-endian
        // numbers.
        uint8_t s[264] = {};
        memcpy(s, "IPC_MEDIA", 9);
        memcpy(s + 128, "NET_XXX", 7);
        s[256] = 2;
        s[260] = 100;
        ASSERT_EQ(0, bsp_ioctl(m_media, MTQ_OPEN, s));
    }
    // A frame from a sender thread may be slow to come on a loaded machine: the limit only ends
    // a run that went wrong.
    Bytes ReadPeer() {
        // A timeout or a failed read comes back as an empty vector, so callers check the size
        // before they index into the frame.
        pollfd p{m_peer, POLLIN, 0};
        if (bsp_poll(&p, 1, 20000) != 1) return {};
        Bytes b(4096);
        ssize_t n = bsp_read(m_peer, b.data(), b.size());
        b.resize(n > 0 ? n : 0);
        return b;
    }
    // Looks without waiting, so it proves something only once the ipc_send in question has
    // returned.
    bool PeerHasNothing() {
        pollfd p{m_peer, POLLIN, 0};
        return bsp_poll(&p, 1, 0) == 0;
    }
    void PeerSend(const Bytes& frame) {
        ASSERT_EQ(static_cast<ssize_t>(frame.size()), bsp_write(m_peer, frame.data(), frame.size()));
    }
    // Takes one media item: returns its 264-byte record followed by its data.
    Bytes TakeItem() {
        // The driver fills this record and its first word is the data length. No item gives an
        // empty result; a failed mapping gives the 264 bytes alone, which the callers' size checks
        // notice.
        uint8_t item[264] = {};
        if (bsp_ioctl(m_media, MTQ_GET, item) != 0) return {};
        uint32_t len = rd32(item);
        Bytes out(item, item + 264);
        // The data is mapped and copied out before the release, since the release hands the item's
        // place back to the queue.
        void* p = bsp_mmap(nullptr, len, PROT_READ, MAP_SHARED, m_media, 0);
        if (p != MAP_FAILED) {
            out.insert(out.end(), static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + len);
            bsp_munmap(p, len);
        }
        bsp_ioctl(m_media, MTQ_RELEASE, nullptr);
        return out;
    }

    TempRoot m_root;
    GlobalData m_global;
    int m_peer = -1;
    int m_media = -1;
};

// Holds every output of the frame parser, preset to values no test message carries (-7 in the
// integers, 0xEE in the record), so that any write shows.
struct Outputs {
    int log_code = -7, alarm_mask = -7, alarm_duration = -7, calibration = -7, value = -7;
    ipc_update_config_header buf;
    Outputs() { memset(&buf, 0xEE, sizeof(buf)); }
    int Take(const Bytes& f) {
        return ipc_take_net_frame(f.data(), static_cast<int>(f.size()), &log_code, &buf, &alarm_mask,
                                  &alarm_duration, &calibration, &value);
    }
    // Compares with a freshly made object. Both records were filled byte by byte, padding
    // included, so memcmp over the whole structure is valid.
    bool Untouched() const {
        Outputs fresh;
        return log_code == -7 && alarm_mask == -7 && alarm_duration == -7 && calibration == -7 &&
               value == -7 && memcmp(&buf, &fresh.buf, sizeof(buf)) == 0;
    }
};

TEST_F(IpcLink, EveryRecorderFrameHasItsGoldenBytes) {
    OpenPeer();
    ASSERT_GE(ipc_init(), 0);

    // Little-endian on the wire: 01 10 5E 5F, the bytes spelled out in the expected bodies below.
    const uint32_t t = 0x5F5E1001;
    uint8_t drv[1344];
    for (int i = 0; i < 1344; ++i) drv[i] = static_cast<uint8_t>(i);
    drv[0] = 0xAA, drv[1] = 0x02, drv[2] = 0xEF, drv[3] = 0xE5;  // struct id 0xE5EF02AA
    const uint64_t flags = 0x0000200000000000ULL;                // the key thread's power-off report
    // Exactly 40 characters are sent with data_len 40, so the frame must be 64 bytes long with no
    // terminator added.
    const std::string path40 = "/mnt/mmc0/driving/20261214_083000_01.drv";
    ASSERT_EQ(40u, path40.size());
    uint8_t notify[64];
    for (int i = 0; i < 64; ++i) notify[i] = static_cast<uint8_t>(0x80 + i);
    _net_event_file_info_t clip;
    // The structure is compared as 136 raw bytes, so its unused bytes and padding need a known
    // value.
    memset(&clip, 0, sizeof(clip));
    strcpy(clip.name, "/mnt/mmc0/media/event/a.mdt");
    clip.event_type = 0x40;
    clip.event_time = 0x01020304;

    // One ipc_send call and the data it must produce. Header part and data part are passed
    // separately but go out joined, with no gap between them.
    struct Case {
        const char* what;
        ipc_message id;
        const void* hdr;
        int hdr_len;
        const void* data;
        int data_len;
        Bytes body_after_head;  // expected data after the ipc_header
    };
    // The 4-byte time followed by the 1344-byte record: 1348 bytes, so 1372 with the head.
    Bytes drv_body = words({t});
    drv_body.insert(drv_body.end(), drv, drv + 1344);
    Bytes clip_body(reinterpret_cast<uint8_t*>(&clip), reinterpret_cast<uint8_t*>(&clip) + 136);
    const Case cases[] = {
        {"new_drv", ipc_new_drv, &t, 4, drv, 1344, drv_body},
        {"new_event power-off",
         ipc_new_event,
         &t,
         4,
         &flags,
         8,
         {0x01, 0x10, 0x5E, 0x5F, 0, 0, 0, 0, 0x00, 0x20, 0x00, 0x00}},
        {"new_drv_file without NUL", ipc_new_drv_file, nullptr, 0, path40.data(), 40, text(path40, false)},
        {"new_event_file", ipc_new_event_file, nullptr, 0, "/mnt/mmc0/e.mdt", 16, text("/mnt/mmc0/e.mdt")},
        {"changed_config", ipc_changed_config, nullptr, 0, &t, 4, {0x01, 0x10, 0x5E, 0x5F}},
        {"net_event_notify", ipc_net_event_notify, nullptr, 0, notify, 64, Bytes(notify, notify + 64)},
        {"net_event_file", ipc_net_event_file, &clip, 136, nullptr, 0, clip_body},
        {"command_snapshot", ipc_command_snapshot, nullptr, 0, nullptr, 0, {}},
        {"new_first_mdt_time", ipc_new_first_mdt_time, nullptr, 0, &t, 4, {0x01, 0x10, 0x5E, 0x5F}},
    };
    // Earlier tests may have moved the sequence counter, so its start is read from the first
    // frame; from there it has to rise by one per frame, whatever the message id.
    uint32_t seq = 0;
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // ipc_send returns the size of the whole frame, 24 bytes of head included, not the number
        // of data bytes.
        const int frame_len = 24 + static_cast<int>(c.body_after_head.size());
        EXPECT_EQ(frame_len, ipc_send(c.id, c.hdr, c.hdr_len, c.data, c.data_len));
        Bytes got = ReadPeer();
        ASSERT_EQ(static_cast<size_t>(frame_len), got.size());
        if (first) seq = rd32(&got[20]), first = false;
        // Source 1 and destination 2, the reverse of what net_frame writes for the other
        // direction.
        Bytes want = words({1, 2, 0, 8 + static_cast<uint32_t>(c.body_after_head.size()), c.id, seq++});
        want.insert(want.end(), c.body_after_head.begin(), c.body_after_head.end());
        EXPECT_EQ(want, got);
    }
}

TEST_F(IpcLink, BodyLimitLeavesRoomForTheReceiversTerminator) {
    OpenPeer();
    ASSERT_GE(ipc_init(), 0);
    // 4072 data bytes make a body of 4080 and a frame of 4096, which would fill a 4096-byte read
    // buffer and leave no byte for a terminating NUL. One byte less, a frame of 4095, is the
    // longest accepted.
    Bytes data(4072, 'd');
    CLogCapture log;
    EXPECT_EQ(-1, ipc_send(ipc_new_event_file, nullptr, 0, data.data(), 4072)) << "body of 4080 bytes";
    // 4000 + 72 is again 4072: the limit applies to the sum of both parts, not to each one.
    EXPECT_EQ(-1, ipc_send(ipc_new_event_file, data.data(), 4000, data.data(), 72)) << "split the same way";
    EXPECT_TRUE(log.Contains("too long"));
    // A refused message must not leave a shortened frame on the device.
    EXPECT_TRUE(PeerHasNothing());
    EXPECT_EQ(4095, ipc_send(ipc_new_event_file, nullptr, 0, data.data(), 4071));
    Bytes got = ReadPeer();
    ASSERT_EQ(4095u, got.size());
    EXPECT_EQ(4079u, rd32(&got[12]));
}

// An item is a 264-byte record and then the data. The record holds the data length, a zero word,
// the caller's header from byte 8, and zeros up to its end.
TEST_F(IpcLink, MediaItemsCarryHeaderAndDataAndKeepTheSemaphoreFree) {
    OpenPeer();
    OpenMediaReceiver();
    ASSERT_GE(ipc_init(), 0);

    uint8_t frame_info[117];
    for (int i = 0; i < 117; ++i) frame_info[i] = static_cast<uint8_t>(0x10 + i);
    frame_info[0] = 0xAA, frame_info[1] = 0x00, frame_info[2] = 0xEF, frame_info[3] = 0xE1;
    frame_info[8] = 4;  // G-sensor
    int16_t samples[30];
    for (int i = 0; i < 30; ++i) samples[i] = static_cast<int16_t>(i * 100 - 1000);
    EXPECT_EQ(0, ipc_send(ipc_new_sensor, frame_info, 117, samples, 60));
    Bytes item = TakeItem();
    ASSERT_EQ(264u + 60u, item.size());
    Bytes want = words({60, 0});
    want.insert(want.end(), frame_info, frame_info + 117);
    want.resize(264, 0);
    want.insert(want.end(), reinterpret_cast<uint8_t*>(samples), reinterpret_cast<uint8_t*>(samples) + 60);
    EXPECT_EQ(want, item);
    EXPECT_TRUE(PeerHasNothing()) << "media never travels on the message device";

    // A header part over 256 bytes is refused before anything is reserved; the next send goes.
    uint8_t big[257] = {};
    CLogCapture log;
    EXPECT_LT(ipc_send(ipc_new_image, big, 257, samples, 60), 0);
    EXPECT_TRUE(log.Contains("too big size hdr"));
    EXPECT_TRUE(TakeItem().empty());
    Bytes picture(150000, 0x3C);
    frame_info[8] = 1;
    // The refused send must have left the semaphore free, or this call would wait for it without
    // end. At 150000 bytes the picture is also far above the frame limit, which does not apply to
    // media.
    EXPECT_EQ(0, ipc_send(ipc_new_image, frame_info, 117, picture.data(), picture.size()));
    item = TakeItem();
    ASSERT_EQ(264u + picture.size(), item.size());
    // The caller's header starts at byte 8 of the record, so its own byte 8 is found at 16.
    EXPECT_EQ(1, item[8 + 8]);
    EXPECT_TRUE(std::equal(picture.begin(), picture.end(), item.begin() + 264));
}

TEST_F(IpcLink, FullMediaQueueFailsOneItemAndRecoversAfterARelease) {
    OpenMediaReceiver();
    ASSERT_GE(ipc_init(), 0);
    uint8_t hdr[117] = {};
    uint8_t data[60] = {};
    // The receiver opened the queue with depth 100: sends 0 to 99 fill it and the next one must
    // fail instead of waiting.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0, ipc_send(ipc_new_sensor, hdr, 117, data, 60)) << i;
    CLogCapture log;
    EXPECT_LT(ipc_send(ipc_new_sensor, hdr, 117, data, 60), 0);
    EXPECT_TRUE(log.Contains("mtq is full. "));
    // Taking one item frees one place, and the send after it must succeed without the link being
    // opened again.
    ASSERT_FALSE(TakeItem().empty());
    EXPECT_EQ(0, ipc_send(ipc_new_sensor, hdr, 117, data, 60));
}

// The clock the log repeat counter reads in the next test, in milliseconds, moved on by hand so
// that a minute passes at once.
long long g_fake_ms = 0;
long long fake_ms() {
    return g_fake_ms;
}
// Once the network program has ended every send fails, frames and media items alike: a minute
// of sends every 10 ms logs the first failure and the repeat counts, not a line per send.
TEST_F(IpcLink, SendsAfterTheNetworkProgramEndedLogAHandfulOfLinesAMinute) {
    OpenPeer();
    OpenMediaReceiver();
    ASSERT_GE(ipc_init(), 0);
    uint32_t t = 7;
    uint8_t hdr[117] = {};
    // Both kinds go through first, so no failure of an earlier test is still counting.
    ASSERT_EQ(28, ipc_send(ipc_changed_config, nullptr, 0, &t, 4));
    ASSERT_EQ(0, ipc_send(ipc_new_sensor, hdr, 117, &t, 4));
    bsp_close(m_peer);
    // Marked as closed so that TearDown does not close a number that may belong to something else
    // by then.
    m_peer = -1;
    bsp_close(m_media);
    m_media = -1;
    g_fake_ms = 1000000000;
    CLogRepeat::SetClockForTest(fake_ms);
    CLogCapture log;
    int frame_fails = 0, media_fails = 0;
    // 6001 rounds, because both ends count: 6000 steps of 10 ms reach exactly 60 s, and the last
    // round lets the repeat count for the full minute be logged.
    for (int i = 0; i <= 6000; ++i, g_fake_ms += 10) {  // 0 to 60 s
        if (ipc_send(ipc_changed_config, nullptr, 0, &t, 4) < 0) frame_fails++;
        if (ipc_send(ipc_new_sensor, hdr, 117, &t, 4) < 0) media_fails++;
    }
    // The clock setting is shared by the process, so it is taken back before the checks and the
    // tests that follow.
    CLogRepeat::SetClockForTest(nullptr);
    const std::string text = log.Text();
    EXPECT_EQ(6001, frame_fails);
    // 6001 sends less the queue's depth of 100 leaves 5901.
    EXPECT_GE(media_fails, 5901);  // at most a queue's depth of items is taken before it is full
    for (const char* line : {"hKvMsg.Send: ", "mtq is full. "}) {
        SCOPED_TRACE(line);
        EXPECT_GE(count_of(text, line), 1u);
        EXPECT_LE(count_of(text, line), 3u) << text.substr(0, 2000);
    }
    EXPECT_TRUE(log.Contains(" times in 60 s)")) << text.substr(0, 2000);
}

// Frames in flight, kept below what the message device queues for one reader (a write to a
// full queue is refused at once): a sender takes a credit, the reader gives it back.
class Credits {
public:
    explicit Credits(int n) : m_n(n) {}
    void Take() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested again after each wake-up, so a spurious one cannot push the
        // count below zero.
        m_cond.wait(lock, [this] { return m_n > 0; });
        --m_n;
    }
    void Give() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_n;
        // One credit can serve one waiting sender, so waking a single thread is enough.
        m_cond.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_n;
};

// Each sender marks its frames and items with its own number, so a frame or item built from two
// senders' bytes is recognised by its contents.
TEST_F(IpcLink, ConcurrentSendersKeepFramesAndItemsWhole) {
    OpenPeer();
    OpenMediaReceiver();
    ASSERT_GE(ipc_init(), 0);
    // The 4 × 20 = 80 items stay below the media queue's depth of 100. That matters because this
    // thread takes none of them until the senders are done.
    constexpr int kThreads = 4, kFrames = 40, kItems = 20;
    Credits credits(8);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([t, &credits] {
            for (int i = 0; i < kFrames; ++i) {
                // The time carries the sender's number in its thousands and the data word repeats
                // that number plus one in all eight bytes. Sender 2 at step 5 sends 2005 and eight
                // bytes of 3.
                uint32_t when = static_cast<uint32_t>(t * 1000 + i);
                uint64_t word = 0x0101010101010101ULL * static_cast<uint64_t>(t + 1);
                credits.Take();
                // 24 bytes of head, 4 of time and 8 of flags.
                EXPECT_EQ(36, ipc_send(ipc_new_event, &when, 4, &word, 8));
                if (i < kItems) {
                    uint8_t hdr[117];
                    memset(hdr, t + 1, sizeof(hdr));
                    // The length varies with the step, so an item that took over another one's
                    // length is noticed.
                    std::vector<uint8_t> data(4000 + i, static_cast<uint8_t>(t + 1));
                    EXPECT_EQ(0,
                              ipc_send(ipc_new_image, hdr, 117, data.data(), static_cast<int>(data.size())));
                }
            }
        });
    }
    std::set<uint32_t> seqs;
    int whole = 0;
    for (int n = 0; n < kThreads * kFrames; ++n) {
        Bytes f = ReadPeer();
        // Given back even when the read timed out or the frame is wrong; otherwise the senders
        // could run out of credits and the join below would hang.
        credits.Give();
        if (f.size() != 36u) continue;
        seqs.insert(rd32(&f[20]));
        // The reverse of the senders' marking: 2005 / 1000 + 1 = 3, which the eight data bytes
        // must all equal.
        uint8_t tag = static_cast<uint8_t>(rd32(&f[24]) / 1000 + 1);
        if (std::all_of(f.begin() + 28, f.end(), [&](uint8_t c) { return c == tag; })) ++whole;
    }
    // After the join the 80 items are all posted, so the loop below can take them without waiting.
    for (std::thread& th : senders) th.join();
    EXPECT_EQ(kThreads * kFrames, whole) << "a frame was lost, cut or mixes two senders";
    EXPECT_EQ(static_cast<size_t>(kThreads * kFrames), seqs.size()) << "every frame has its own number";
    // 160 different numbers whose highest and lowest lie 159 apart leave no gap: no number was
    // used up without a frame.
    EXPECT_EQ(static_cast<uint32_t>(kThreads * kFrames - 1), *seqs.rbegin() - *seqs.begin());
    for (int n = 0; n < kThreads * kItems; ++n) {
        Bytes item = TakeItem();
        ASSERT_GT(item.size(), 264u) << n;
        uint8_t tag = item[8];
        EXPECT_EQ(264u + rd32(item.data()), item.size());
        EXPECT_TRUE(
            std::all_of(item.begin() + 8, item.begin() + 8 + 117, [&](uint8_t c) { return c == tag; }));
        EXPECT_TRUE(std::all_of(item.begin() + 264, item.end(), [&](uint8_t c) { return c == tag; }))
            << "item " << n << " mixes two senders";
    }
    EXPECT_TRUE(TakeItem().empty());
}

// A frame sender still running while the link closes (a thread the shutdown gave up waiting
// for): once ipc_exit has returned it sends nothing, and above all never writes a frame into the
// file that took over the closed descriptor's number. A ThreadSanitizer build also sees any
// unguarded read of the descriptor here.
TEST_F(IpcLink, FrameSenderRacingTheCloseNeverWritesIntoAReusedDescriptor) {
    const uint32_t t = 0x5F5E1001;
    CLogCapture log;  // no peer listens: the failed sends log, and that stays out of the output
    for (int round = 0; round < 20; ++round) {
        ASSERT_GE(ipc_init(), 0);
        // closed is set after ipc_exit has returned, so it separates sends that overlapped the
        // close from those that began after it.
        std::atomic<bool> started{false}, stop{false}, closed{false};
        std::atomic<int> sent_after_close{0};
        std::thread sender([&] {
            while (!stop.load()) {
                // Read before the send. A call already under way during ipc_exit may end either
                // way; just those begun afterwards are held to the rule.
                bool was_closed = closed.load();
                int r = ipc_send(ipc_changed_config, nullptr, 0, &t, 4);
                // On a closed link ipc_send returns 0, so a positive result (bytes written) and a
                // negative one (a failed write) both count as a breach.
                if (was_closed && r != 0) sent_after_close++;
                // Set after the first send, so the main thread closes the link under a sender that
                // is already running.
                started.store(true);
            }
        });
        while (!started.load()) std::this_thread::yield();
        ipc_exit();
        closed.store(true);
        // The closed endpoint's number is taken again at once, by a log file.
        int reuse = bsp_open("/tmp/reused.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(reuse, 0);
        for (int i = 0; i < 200; ++i) std::this_thread::yield();  // let the sender run on it
        // The sender is stopped and joined before the file is closed, so the file stays open for
        // as long as a stray write could happen.
        stop.store(true);
        sender.join();
        bsp_close(reuse);
        ASSERT_EQ(0, sent_after_close.load()) << "round " << round;
        // The return value alone would miss a write that went to the wrong place, so the contents
        // of the file are checked as well.
        ASSERT_EQ("", m_root.read("/tmp/reused.log")) << "round " << round;
    }
}

// Media senders queued on the semaphore while the link closes: each must see the queue closed
// once it gets its turn, never use the descriptor that was closed (or reused) under it.
TEST_F(IpcLink, MediaSendersWaitingWhileTheLinkClosesSendNothing) {
    OpenMediaReceiver();
    uint8_t hdr[117] = {};
    // A large item keeps its sender busy copying for longer, which makes it likelier that the
    // others are waiting when the link closes.
    std::vector<uint8_t> data(64 * 1024, 0x5A);
    CLogCapture log;
    for (int round = 0; round < 40; ++round) {
        ASSERT_GE(ipc_init(), 0);
        std::mutex m;
        std::condition_variable cv;
        int started = 0;
        std::atomic<bool> stop{false};
        std::atomic<int> after_exit_failures{0};
        std::atomic<bool> closed{false};
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t) {
            senders.emplace_back([&] {
                // Each thread reports itself once, after its first send, so started reaches 3 when
                // all three have been through ipc_send.
                bool counted = false;
                while (!stop.load()) {
                    bool was_closed = closed.load();
                    int r = ipc_send(ipc_new_image, hdr, 117, data.data(), static_cast<int>(data.size()));
                    // Sends that began before the close may fail, for instance on a full queue.
                    // After it the result must be 0, the answer of a closed link.
                    if (was_closed && r != 0) after_exit_failures++;
                    if (!counted) {
                        counted = true;
                        std::lock_guard<std::mutex> lock(m);
                        ++started;
                        cv.notify_all();
                    }
                }
            });
        }
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return started == 3; });
        }
        ipc_exit();
        closed.store(true);
        // The number of the closed queue is taken again at once, by another device.
        int reuse = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
        stop.store(true);
        for (std::thread& th : senders) th.join();
        if (reuse >= 0) bsp_close(reuse);
        ASSERT_EQ(0, after_exit_failures.load()) << "round " << round;
        // Takes out what was posted before the close, so the next round does not begin with a
        // partly filled queue.
        while (!TakeItem().empty()) {
        }
    }
    // EBADF would mean a request on a number that was closed, ENOTTY one on a number that now
    // belongs to another device. The log covers all 40 rounds; lines about a full queue are
    // expected in it, since nothing is read during a round.
    EXPECT_FALSE(log.Contains(strerror(EBADF))) << log.Text();
    EXPECT_FALSE(log.Contains(strerror(ENOTTY))) << log.Text();
}

// The media queue driver as the recorder sees it: every request with its number and argument
// bytes, every mapping, in order; `fail` makes one request fail. The item buffer is a shared
// memory file, so a post can tell whether the sender's mapping is still there.
class RecordingQueue : public CBspDevice {
public:
    struct Call {
        std::string what;  // "ioctl", "mmap"
        unsigned long request = 0;
        Bytes arg;            // 264-byte record of an ioctl; for mmap: length, prot, flags, offset
        bool mapped = false;  // an ioctl made while the last mapping was still in place
    };
    // Static because the device object is made inside the open call and the test has no pointer to
    // it. For the same reason the test clears them itself between steps.
    static std::vector<Call> calls;
    static unsigned long fail;  // request number (or 1 for mmap) that fails once
    static Bytes buffer;        // what the last mapping held when the next request came

    RecordingQueue() { m_fd = memfd_create("item", MFD_CLOEXEC); }
    // Covers a mapping that no later request has cleaned up.
    ~RecordingQueue() override {
        if (m_map) munmap(m_map, m_len);
    }
    // Before it records the request, it settles the mapping of the previous step: whether the
    // sender has removed it and what was written through it. At the post this yields the finished
    // item.
    int Ioctl(unsigned long request, void* arg) override {
        Call c{"ioctl", request, {}, false};
        // A request without an argument, such as the close, keeps an empty arg, which tells it
        // apart from one with a zeroed record.
        if (arg) c.arg.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + 264);
        if (m_map) {
            // msync fails on a range that is no longer mapped, so success means the sender still
            // had its mapping when it made this request.
            c.mapped = msync(m_map, m_len, MS_ASYNC) == 0;
            if (c.mapped) munmap(m_map, m_len);
            m_map = nullptr;
        }
        if (m_len > 0) {
            buffer.assign(m_len, 0);
            // Read through the file, not the mapping, so the contents are available even though
            // the sender has already unmapped them.
            EXPECT_EQ(static_cast<ssize_t>(m_len), pread(m_fd, buffer.data(), m_len, 0));
            m_len = 0;
        }
        calls.push_back(c);
        // The failure is used up by one request, so the next item passes without the test
        // resetting anything. The failed call is already recorded and counts.
        if (request == fail) {
            fail = 0;
            errno = EAGAIN;
            return -1;
        }
        return 0;
    }
    void* Mmap(size_t len, int prot, int flags, off_t offset) override {
        Call c{"mmap", 0, {}, false};
        le32(c.arg, static_cast<uint32_t>(len));
        le32(c.arg, static_cast<uint32_t>(prot));
        le32(c.arg, static_cast<uint32_t>(flags));
        le32(c.arg, static_cast<uint32_t>(offset));
        calls.push_back(c);
        // Request numbers select a failing ioctl; the value 1 selects the mapping, which has no
        // request number.
        if (fail == 1) {
            fail = 0;
            errno = ENOMEM;
            return MAP_FAILED;
        }
        // Cutting the file to zero first drops the previous item's bytes; growing it again gives
        // zeros. Data left over from an earlier item can't pass for a correct copy.
        if (ftruncate(m_fd, 0) != 0 || ftruncate(m_fd, static_cast<off_t>(len)) != 0) return MAP_FAILED;
        m_map = mmap(nullptr, len, prot, flags, m_fd, offset);
        if (m_map == MAP_FAILED) {
            // Kept as null because the other methods take any non-null m_map for a live mapping.
            m_map = nullptr;
            return MAP_FAILED;
        }
        m_len = len;
        return m_map;
    }

private:
    void* m_map = nullptr;
    size_t m_len = 0;
};
std::vector<RecordingQueue::Call> RecordingQueue::calls;
unsigned long RecordingQueue::fail = 0;
Bytes RecordingQueue::buffer;

// Puts the simulated media queue back however the test ends.
struct RestoreMediaQueue {
    // Done in a destructor because a failed ASSERT leaves the test body early, and the tests that
    // follow need the simulated queue.
    ~RestoreMediaQueue() { sim_mq_register(); }
};

TEST_F(IpcLink, MediaQueueRequestsAndRecordsHaveTheirGoldenBytes) {
    OpenPeer();
    RestoreMediaQueue restore;
    // Registered before ipc_init, which opens the device and so gets the recording one.
    bsp_register_device("/dev/multitarget_queue",
                        [](const char*, int) { return std::unique_ptr<CBspDevice>(new RecordingQueue); });
    RecordingQueue::calls.clear();
    ASSERT_GE(ipc_init(), 0);
    ASSERT_EQ(1u, RecordingQueue::calls.size());
    // The same layout as the receiver's record in OpenMediaReceiver: equal stream name, the
    // sender's own endpoint name, and role 1 instead of 2.
    Bytes stream(264, 0);
    memcpy(stream.data(), "IPC_MEDIA", 9);
    memcpy(stream.data() + 128, "ZN3300", 6);
    stream[256] = 1;  // sender; depth 0
    EXPECT_EQ(0xC1084400ul, RecordingQueue::calls[0].request);
    EXPECT_EQ(stream, RecordingQueue::calls[0].arg);

    uint8_t hdr[117];
    for (int i = 0; i < 117; ++i) hdr[i] = static_cast<uint8_t>(i + 1);
    uint8_t data[60];
    for (int i = 0; i < 60; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
    RecordingQueue::calls.clear();
    EXPECT_EQ(0, ipc_send(ipc_new_sensor, hdr, 117, data, 60));
    // One item takes three steps: reserve with the length, map and copy, then post with the
    // header.
    ASSERT_EQ(3u, RecordingQueue::calls.size());
    Bytes reserve = words({60, 0});
    reserve.resize(264, 0);
    Bytes post = words({60, 0});
    // The header appears in the post alone; the reserve record carries nothing but the length.
    post.insert(post.end(), hdr, hdr + 117);
    post.resize(264, 0);
    EXPECT_EQ(0xC1084402ul, RecordingQueue::calls[0].request);
    EXPECT_EQ(reserve, RecordingQueue::calls[0].arg) << "a zeroed item with the data length";
    EXPECT_EQ("mmap", RecordingQueue::calls[1].what);
    // The sender maps for writing and TakeItem for reading. The length is the exact data size, not
    // rounded up to a page.
    EXPECT_EQ(words({60, PROT_WRITE, MAP_SHARED, 0}), RecordingQueue::calls[1].arg);
    EXPECT_EQ(0xC1084403ul, RecordingQueue::calls[2].request);
    EXPECT_EQ(post, RecordingQueue::calls[2].arg);
    EXPECT_FALSE(RecordingQueue::calls[2].mapped) << "the mapping goes before the post";
    EXPECT_EQ(Bytes(data, data + 60), RecordingQueue::buffer);

    // Each failing step drops that item alone, with its line; the next item goes whole.
    struct Step {
        unsigned long fail;
        const char* line;
        size_t calls;  // requests and mappings made for the failed item
    };
    // The counts show that a failure ends the item at once: a refused reserve is not followed by a
    // mapping, and a failed mapping is not followed by a post.
    const Step steps[] = {
        {0xC1084402ul, "mtq is full. ", 1}, {1, "mmap. ", 2}, {0xC1084403ul, "mtq post. ", 3}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.line);
        CLogCapture log;
        RecordingQueue::calls.clear();
        RecordingQueue::fail = st.fail;
        EXPECT_LT(ipc_send(ipc_new_image, hdr, 117, data, 60), 0);
        EXPECT_TRUE(log.Contains(st.line)) << log.Text();
        EXPECT_EQ(st.calls, RecordingQueue::calls.size());
        RecordingQueue::calls.clear();
        // If the failing path had kept the semaphore, this send would hang; the three calls show
        // that it ran all its steps.
        EXPECT_EQ(0, ipc_send(ipc_new_image, hdr, 117, data, 60));
        EXPECT_EQ(3u, RecordingQueue::calls.size());
    }

    RecordingQueue::calls.clear();
    EXPECT_EQ(0, ipc_exit());
    // Closing makes a single request, without an argument.
    ASSERT_EQ(1u, RecordingQueue::calls.size());
    EXPECT_EQ(0x4401ul, RecordingQueue::calls[0].request);
    EXPECT_TRUE(RecordingQueue::calls[0].arg.empty());
}

TEST_F(IpcLink, ServiceOffOpensNothingAndSendsNothing) {
    // Has to come before ipc_init, which reads it and refuses to open the link.
    m_global.m_register.net_service_type = 0;
    OpenPeer();
    OpenMediaReceiver();
    CLogCapture log;
    EXPECT_EQ(-1, ipc_init());
    EXPECT_TRUE(log.Contains("3G Option Disable"));
    uint32_t t = 1;
    uint8_t hdr[117] = {};
    // With the service off a send returns 0, not a negative value, so callers don't take a feature
    // that is switched off for a failure.
    EXPECT_EQ(0, ipc_send(ipc_new_drv, &t, 4, nullptr, 0));
    EXPECT_EQ(0, ipc_send(ipc_new_event, &t, 4, &t, 4));
    EXPECT_EQ(0, ipc_send(ipc_new_sensor, hdr, 117, &t, 4));
    EXPECT_EQ(0, ipc_send(ipc_new_image, hdr, 117, &t, 4));
    EXPECT_TRUE(PeerHasNothing());
    EXPECT_TRUE(TakeItem().empty());
}

TEST_F(IpcLink, MessageChannelIsHandedOutWhenTheMediaQueueCannotOpen) {
    OpenPeer();
    bsp_unregister_device("/dev/multitarget_queue");
    CLogCapture log;
    int fd = ipc_init();
    // Put back right after ipc_init, so this link stays without a media queue while later tests
    // find the device again.
    sim_mq_register();
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(log.Contains("mtq open. "));
    uint32_t t = 7;
    uint8_t hdr[117] = {};
    EXPECT_EQ(0, ipc_send(ipc_new_sensor, hdr, 117, &t, 4)) << "no media queue: nothing sent";
    EXPECT_EQ(28, ipc_send(ipc_changed_config, nullptr, 0, &t, 4));
    EXPECT_EQ(28u, ReadPeer().size());
    // And the descriptor handed out is the one that polls readable for the network's frames.
    PeerSend(net_frame(ipc_remote_reboot, {}));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, bsp_poll(&p, 1, 2000));
    // Null outputs are fine here because a reboot message has nothing to hand out.
    EXPECT_EQ(ipc_remote_reboot, RcvNetMessage(fd, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(IpcLink, ReceivedMessagesHandOutOnlyTheirOwnOutputs) {
    OpenPeer();
    int fd = ipc_init();
    ASSERT_GE(fd, 0);

    ipc_update_config_header rec;
    memset(&rec, 0, sizeof(rec));
    rec.vehicle_flag = 1;
    rec.reboot_flag = 1;
    strcpy(rec.vehicle_id, "VEH-001");
    strcpy(rec.setting_path, "/tmp/network/setting.ini");
    // 400 bytes is the one record length accepted; the frame check test has 404 and 16 refused.
    Bytes rec_bytes(reinterpret_cast<uint8_t*>(&rec), reinterpret_cast<uint8_t*>(&rec) + 400);
    // The longest text that fits together with its terminator; 128 characters are refused in the
    // frame check test.
    const std::string t127(127, 'x');

    struct Case {
        uint32_t id;
        Bytes data;
        const char* expect;  // which output changes
    };
    // The last two cases are an id outside the table and a message the recorder itself sends: the
    // id is still returned, but no output changes. In the first case the word 0x101 has to come
    // out as 1.
    const Case cases[] = {
        {ipc_system_log, words({0x101, 0}), "log_code=1"},
        {ipc_update_config, rec_bytes, "record"},
        {ipc_alarm_out_control, words({0x8003, 5}), "alarm=0x8003/5"},
        {ipc_fw_upgrade, text("/tmp/network/fw.bin"), "text=/tmp/network/fw.bin"},
        {ipc_remote_reboot, {}, "none"},
        {ipc_remote_calibration, words({2}), "calibration=2"},
        {ipc_remote_media_format, words({0x1234}), "value=4660"},
        {ipc_current_imei, text("356938035643809"), "text=356938035643809"},
        {ipc_current_meid, text("A0000012345678"), "text=A0000012345678"},
        {ipc_current_temperature, text("47"), "text=47"},
        {ipc_current_id, text(t127), "text127"},
        {ipc_current_status, words({1, 2}), "status"},
        {ipc_server_noti_wav, words({10}), "value=10"},
        {ipc_modem_info, text("12.00.004,HE910,Telit"), "text=12.00.004,HE910,Telit"},
        {ipc_shutdown_mode, words({3}), "mode"},
        {99, words({1, 2, 3}), "none"},
        {ipc_new_drv, words({1}), "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        PeerSend(net_frame(c.id, c.data));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(1, bsp_poll(&p, 1, 2000));
        // New for each case, so a value left by the previous message cannot hide a missing or a
        // stray write.
        Outputs o;
        EXPECT_EQ(static_cast<int>(c.id), RcvNetMessage(fd, &o.log_code, &o.buf, &o.alarm_mask,
                                                        &o.alarm_duration, &o.calibration, &o.value));
        std::string e = c.expect;
        Outputs fresh;
        if (e == "none") {
            EXPECT_TRUE(o.Untouched());
        } else if (e.rfind("log_code=", 0) == 0) {
            EXPECT_EQ(1, o.log_code);
            // Set back to its preset so that Untouched can vouch for the remaining outputs.
            o.log_code = -7;
            EXPECT_TRUE(o.Untouched());
        } else if (e == "record") {
            EXPECT_EQ(0, memcmp(&o.buf, &rec, sizeof(rec)));
        } else if (e.rfind("alarm=", 0) == 0) {
            EXPECT_EQ(0x8003, o.alarm_mask);
            EXPECT_EQ(5, o.alarm_duration);
        } else if (e == "calibration=2") {
            EXPECT_EQ(2, o.calibration);
            // Calibration and value are neighbouring int pointers in the call; checking both ways
            // catches a mix-up of the two.
            EXPECT_EQ(-7, o.value);
        } else if (e.rfind("value=", 0) == 0) {
            EXPECT_EQ(std::stoi(e.substr(6)), o.value);
            EXPECT_EQ(-7, o.calibration);
        } else if (e.rfind("text=", 0) == 0) {
            EXPECT_STREQ(e.substr(5).c_str(), o.buf.setting_path);
            // These 272 bytes are the part of the record before setting_path and must still hold
            // the 0xEE fill.
            EXPECT_EQ(0, memcmp(&o.buf, &fresh.buf, 272)) << "only setting_path is written";
        } else if (e == "text127") {
            EXPECT_EQ(t127, std::string(o.buf.setting_path));
        } else if (e == "status") {
            uint64_t v;
            // Copied rather than cast, because a character array need not be aligned for a 64-bit
            // read. The words 1 and 2 read as 0x0000000200000001, the first in the low half.
            memcpy(&v, o.buf.setting_path, 8);
            EXPECT_EQ(0x0000000200000001ULL, v);
        } else if (e == "mode") {
            EXPECT_EQ(3, static_cast<int>(rd32(reinterpret_cast<uint8_t*>(o.buf.setting_path))));
        }
    }
}

TEST_F(IpcLink, FrameFromAnotherEndpointIsDroppedOnReceipt) {
    OpenPeer();
    int fd = ipc_init();
    ASSERT_GE(fd, 0);
    int other = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, bsp_ioctl(other, IPC_SET_ID, reinterpret_cast<void*>(static_cast<intptr_t>(2))));
    // Sound in every respect but the source, 4 instead of 2, so the source alone must be the
    // reason for the refusal.
    Bytes f = net_frame(ipc_remote_media_format, words({1}), 4, 1);
    ASSERT_EQ(static_cast<ssize_t>(f.size()), bsp_write(other, f.data(), f.size()));
    bsp_close(other);
    pollfd p{fd, POLLIN, 0};
    // The frame does reach the recorder, so the device does not filter it and the receive code has
    // to.
    ASSERT_EQ(1, bsp_poll(&p, 1, 2000));
    CLogCapture log;
    Outputs o;
    // A readable descriptor can therefore yield 0: the frame was consumed but holds no message to
    // act on.
    EXPECT_EQ(0, RcvNetMessage(fd, &o.log_code, &o.buf, &o.alarm_mask, &o.alarm_duration, &o.calibration,
                               &o.value));
    EXPECT_TRUE(o.Untouched());
    EXPECT_TRUE(log.Contains("dropped a frame from the network link: source mask"));
}

// Needs no fixture, because ipc_take_net_frame works on a buffer and no device or link is
// involved.
TEST(IpcFrameCheck, MalformedFramesAreDroppedWithOneLineAndNoOutput) {
    Bytes good = net_frame(ipc_remote_media_format, words({1}));
    Bytes len_long = good;
    // Byte 12 is the low byte of the length field: 12 becomes 13 here and 11 in the next frame,
    // while 28 bytes are passed in both cases.
    len_long[12] += 1;  // says one byte more than was read
    Bytes len_short = good;
    len_short[12] -= 1;
    Bytes huge = net_frame(ipc_current_id, Bytes(4072, 'a'));  // 4096 bytes: no room for the NUL
    // 128 characters and no terminator, one more than the longest accepted text.
    Bytes text128 = net_frame(ipc_current_imei, Bytes(128, '7'));
    Bytes text200 = net_frame(ipc_fw_upgrade, text(std::string(200, 'p')));
    Bytes rec404 = net_frame(ipc_update_config, Bytes(404, 0));
    Bytes rec16 = net_frame(ipc_update_config, Bytes(16, 0));
    struct Case {
        const char* what;
        Bytes frame;
        // Given apart from the frame so that a short read can be played: 20 bytes of a sound
        // 28-byte frame are less than its 24-byte head.
        int nread;  // -1: the frame's size
    };
    // Destination 3 has the recorder's bit set along with another, and is still refused: the masks
    // must match exactly. Ids with the top bit set are dropped because the return value is an int,
    // where 0xFFFFFFFF would read as -1, the failed receive.
    const Case cases[] = {
        {"source is the recorder", net_frame(ipc_remote_reboot, {}, 1, 1), -1},
        {"source is a third endpoint", net_frame(ipc_remote_reboot, {}, 4, 1), -1},
        {"source names two endpoints", net_frame(ipc_remote_reboot, {}, 6, 1), -1},
        {"destination is not the recorder", net_frame(ipc_remote_reboot, {}, 2, 2), -1},
        {"destination is a group", net_frame(ipc_remote_reboot, {}, 2, 3), -1},
        {"length field above the bytes read", len_long, -1},
        {"length field below the bytes read", len_short, -1},
        {"fewer bytes than a head", good, 20},
        {"body without room for the terminator", huge, -1},
        {"text of 128 characters", text128, -1},
        {"text of 200 characters", text200, -1},
        {"configuration record too long", rec404, -1},
        {"configuration record too short", rec16, -1},
        {"alarm without its duration", net_frame(ipc_alarm_out_control, words({1})), -1},
        {"log code without data", net_frame(ipc_system_log, {}), -1},
        {"status word cut short", net_frame(ipc_current_status, words({1})), -1},
        {"reboot with data", net_frame(ipc_remote_reboot, words({1})), -1},
        {"empty text", net_frame(ipc_current_temperature, {}), -1},
        {"id that reads as a negative number", net_frame(0x80000010u, words({1})), -1},
        {"id -1, the failed receive", net_frame(0xFFFFFFFFu, {}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLogCapture log;
        Outputs o;
        int n = c.nread < 0 ? static_cast<int>(c.frame.size()) : c.nread;
        EXPECT_EQ(0, ipc_take_net_frame(c.frame.data(), n, &o.log_code, &o.buf, &o.alarm_mask,
                                        &o.alarm_duration, &o.calibration, &o.value));
        EXPECT_TRUE(o.Untouched());
        std::string text = log.Text();
        EXPECT_NE(std::string::npos, text.find("dropped a frame"));
        // Counts line ends, so a frame that breaks several rules must still be reported once.
        EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
    }
    // The counter-check: the frame the altered ones were made from passes, so they were refused
    // for the alteration and not for something they share with it.
    Outputs o;
    EXPECT_EQ(ipc_remote_media_format, o.Take(good)) << "the unaltered frame is sound";
    EXPECT_EQ(1, o.value);
}

}  // namespace
