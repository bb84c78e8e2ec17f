// The enqueue side: golden frame records of every stream, the routing of every stream by record
// mode and network forwarding, the memory governor's timeline on the buffer budget, the
// pictures and sensor blocks sent to the network program, the panic audio window and the
// lateness count.
#include "rec_enque.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "ipc.h"
#include "model.h"
#include "record_ctrl.h"
#include "record_queue.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

void set_bytes(Bytes& b, size_t off, std::initializer_list<uint8_t> v) {
    for (uint8_t x : v) b.at(off++) = x;
}

constexpr uint32_t kEnqueT0 = 0x5F5E1000;  // 2020-09-13 12:26:40 UTC

// Fixture that gives each test its own root, global data and empty queues in a fixed time zone,
// starting in record mode 1 with recording on. The tests feed streams through the helpers, then
// look at the queues or at the items that reached the network side.
class Enque : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        m_had_tz = tz != nullptr;
        if (tz) m_tz = tz;
        setenv("TZ", "KST-9", 1);
        tzset();
        // The code under test reaches the global data through this pointer, so it is set before
        // the model, pool and queues are brought up. TearDown clears it again because m_global
        // dies with the fixture.
        gbl = &m_global;
        m_saved = SYS;
        model_ctx_set_type(MODEL_RZ6);
        gst_init(35);
        ASSERT_EQ(0, init_record_queue());
        m_global.m_system.SetRecordStatus(1);
        enque_reset_state();
        record_Set_record_mode(1);
        // Taken after the queues exist, so it is the baseline that TearDown and the routing test
        // compare with to find a picture reference that was never given back.
        m_live = gst_buffer_alloc_count();
    }
    void TearDown() override {
        ipc_exit();
        if (m_media >= 0) bsp_close(m_media);
        // The queues have to be emptied before the count below is compared, since items still
        // waiting in them legitimately hold buffers.
        cleanup_record_queue();
        EXPECT_EQ(m_live, gst_buffer_alloc_count()) << "every queue reference was released";
        record_Set_record_mode(0);
        record_timestamp_modify_Set_enable(0);
        enque_reset_state();
        SYS = m_saved;
        model_init();
        gst_init(35);
        gbl = nullptr;
        if (m_had_tz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // One encoded picture through video_enque; the caller's own reference is released after.
    int Video(int kind, int channel, int key, uint32_t sec = kEnqueT0, int usec = 250999, int size = 5000,
              int w = 1280, int h = 720, int* refs_after = nullptr) {
        std::vector<uint8_t> pic((size_t)size);
        // Byte i is i * 7 modulo 256, so a receiver can check one far position for truncation or
        // shift: byte 2999 is 20993 mod 256 = 1.
        for (int i = 0; i < size; ++i) pic[(size_t)i] = (uint8_t)(i * 7);
        GstBuffer* b = gst_buffer_new_and_alloc_ptr(size, pic.data());
        EXPECT_TRUE(b);
        _st_VideoBuffer v = {kind, channel, size, w, h, 0, key, (int32_t)sec, usec, b};
        const int r = video_enque(0, &v);
        // Subtracting the caller's own reference leaves the number held by the queues. It must be
        // read before the unref below, which may free the buffer.
        if (refs_after) *refs_after = b->ref_count - 1;
        gst_buffer_unref(b);
        return r;
    }
    int Audio(int channel, uint32_t sec = kEnqueT0, int usec = 125000, int size = 800) {
        // This vector dies when the helper returns, so the queued block must be a copy; the golden
        // audio case reads the 800 bytes back after that.
        std::vector<uint8_t> data((size_t)size, 0x11);
        _st_AudioBuffer a = {0, 0, channel, size, 0, (int32_t)sec, usec, data.data()};
        return audio_enque(0, &a);
    }
    // Ten samples 10 ms apart, by default from 40 to 130 ms, with X counting 1 to 10, Y at 0 and Z
    // at -1. The microseconds do not carry into the seconds, so a start above 909999 would give an
    // invalid time stamp.
    static st_GsnrData10Hz_5P Gsnr(uint32_t sec = kEnqueT0, uint32_t usec = 40000) {
        st_GsnrData10Hz_5P g;
        memset(&g, 0, sizeof(g));
        for (int i = 0; i < 10; ++i) {
            g.ts[i] = {sec, usec + (uint32_t)i * 10000};
            g.X[i] = (int16_t)(i + 1);
            g.Y[i] = 0;
            g.Z[i] = -1;
        }
        return g;
    }
    // Carries the same sample values as Gsnr, with Y left at 0 by the fill, so both blocks must
    // serialise to the same 60 bytes.
    static GyroData10Hz Gyro(uint32_t sec = kEnqueT0, uint32_t usec = 40000) {
        GyroData10Hz g;
        memset(&g, 0, sizeof(g));
        for (int i = 0; i < 10; ++i) {
            g.ts[i] = {sec, usec + (uint32_t)i * 10000};
            g.X[i] = (int16_t)(i + 1);
            g.Z[i] = -1;
        }
        return g;
    }
    // The vehicle state every status block below reads.
    void SetVehicleState() {
        CGlobalCurData& cd = m_global.m_curData;
        st_GPS gps;
        memset(&gps, 0, sizeof(gps));
        gps.byStatus = 1;
        gps.wSpeed = 0x32;
        cd.SetGPSValue(&gps);
        st_GSNR_Value g = {-2, 3, 1000};
        cd.SetGSNRValue(&g);
        st_GYRO_Value gy = {-1, 2, -3};
        cd.SetGYROValue(&gy);
        cd.SetMotionChannel(3);
        cd.SetCarSignal(1, 0, 1, 0, 0);
        cd.SetCarSpeed(88);
        cd.SetAlarmIn(2);
        cd.SetAlarmOut(1);
        cd.SetVideoLoss(2);
        cd.SetRPM(2500);
        cd.SetGSNRTrig(0x10);
        cd.SetSpeedOver1(1);
    }
    // The status block of that state, as the first record after a reset carries it.
    static void ExpectStatus(Bytes& e) {
        set_bytes(e, 45, {0x01});
        set_bytes(e, 62, {0x32, 0x00});
        // The three G-sensor values -2, 3 and 1000 become FE FF, 03 00 and E8 03: signed 16-bit
        // numbers, low byte first.
        set_bytes(e, 84, {0xFE, 0xFF, 0x03, 0x00, 0xE8, 0x03});
        // The car signals 1, 0, 1, 0, 0 pack into bits 0 and 2, giving 0x05, and the speed 88 is
        // 0x58.
        set_bytes(e, 92, {0x03, 0x00, 0x05, 0x58, 0x00, 0x02, 0x00, 0x01, 0x00});
        // 2500 rpm is 0x09C4. The status word 0x0317 contains 0x0010 from the G-sensor trigger and
        // 0x0200 because the video-loss word differs from the 0 remembered after a reset; a second
        // record without a reset would lack 0x0200.
        set_bytes(e, 103, {0x02, 0x00, 0xC4, 0x09, 0x17, 0x03});
        set_bytes(e, 110, {0xFF, 0xFF, 0x02, 0x00, 0xFD, 0xFF});
    }
    static Bytes FrameOf(_CORE_QUEUE* q) {
        _REC_ITEM* it = rec_queue_first(q);
        // An empty queue gives an empty vector, so a comparison with golden bytes fails cleanly
        // instead of reading through a null item. The result is a copy and stays valid after the
        // item is removed.
        if (!it) return {};
        return Bytes(rec_item_frame(it), rec_item_frame(it) + MDT_FRAME_INFO_SIZE);
    }
    // Queue membership of a stream's normal, event and network queue: "NET" letters or '-'.
    static std::string Where(_CORE_QUEUE* n, _CORE_QUEUE* e, _CORE_QUEUE* t) {
        // Audio has no network queue and passes null as the third argument, relying on a null
        // queue counting as empty and showing as '-'.
        std::string s;
        s += core_queue_count(n) ? 'N' : '-';
        s += core_queue_count(e) ? 'E' : '-';
        s += core_queue_count(t) ? 'T' : '-';
        return s;
    }
    // Plays the network program's end of the media stream. A failed ASSERT here only leaves this
    // helper, not the calling test; TearDown closes the device if it was opened.
    void OpenMediaReceiver() {
        m_media = bsp_open("/dev/multitarget_queue", O_RDWR | O_CLOEXEC);
        ASSERT_GE(m_media, 0);
        mtq_stream s;
        memset(&s, 0, sizeof(s));
        strcpy(s.name, "IPC_MEDIA");
        strcpy(s.client, "NET_XXX");
        s.role = MTQ_ROLE_RECEIVER;
        s.depth = 100;
        ASSERT_EQ(0, bsp_ioctl(m_media, MTQ_IOCTL_OPEN_STREAM, &s));
    }
    // One media item: its 256-byte header and its data; empty when none waits.
    bool TakeItem(Bytes* header, Bytes* data) {
        mtq_item item;
        memset(&item, 0, sizeof(item));
        if (bsp_ioctl(m_media, MTQ_IOCTL_GET, &item) != 0) return false;
        header->assign(item.header, item.header + sizeof(item.header));
        // The mapping shows the item just fetched, so its bytes are copied out before it is
        // unmapped and released.
        void* p = bsp_mmap(nullptr, item.length, PROT_READ, MAP_SHARED, m_media, 0);
        if (p != MAP_FAILED) {
            data->assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + item.length);
            bsp_munmap(p, item.length);
        }
        // Released even when the mapping failed. The data then stays empty and the caller's size
        // check reports it.
        bsp_ioctl(m_media, MTQ_IOCTL_RELEASE, nullptr);
        return true;
    }

    TempRoot m_root;
    GlobalData m_global;
    System_Config m_saved;
    int m_live = 0;
    int m_media = -1;
    bool m_had_tz = false;
    std::string m_tz;
};

// ---- golden frame records --------------------------------------------------------------------

TEST_F(Enque, FrameRecordOfEveryStreamHasItsGoldenBytes) {
    SetVehicleState();
    // Holds what the records below have in common; each case copies it and sets only its own
    // fields. Bytes not named must be 0, so a stray write anywhere in the 117 bytes shows.
    Bytes head(117, 0);
    set_bytes(head, 0, {0xAA, 0x00, 0xEF, 0xE1, 0x04});
    set_bytes(head, 17, {0x00, 0x10, 0x5E, 0x5F, 0x1C, 0x02, 0x00});  // time, +540 minutes, no DST
    ExpectStatus(head);

    {
        SCOPED_TRACE("H.264 key frame, rear camera");
        // The reset forgets the video-loss word, so each case again produces a first record with
        // bit 0x0200 set. Without it only the first case would match the shared status bytes.
        enque_reset_state();
        ASSERT_EQ(1, Video(5, 1, 1));
        Bytes e = head;
        // 5000 is 0x1388, stored as 88 13. The payload offset at bytes 9 to 12 is still 0 while
        // the record sits in the queue.
        set_bytes(e, 8, {0x01, 0, 0, 0, 0, 0x88, 0x13, 0x00, 0x00});   // video, offset 0, 5000 bytes
        // The time of 250999 microseconds is cut down to 250 ms, not rounded up to 251.
        set_bytes(e, 25, {0xFA, 0x00});                                // 250 ms
        set_bytes(e, 35, {0x05, 0x01, 0x02, 0x00, 0x05, 0xD0, 0x02});  // H.264, channel 1, key, 1280 x 720
        set_bytes(e, 102, {0x01});
        EXPECT_EQ(e, FrameOf(rec_video_queue(1, REC_DIR_NORMAL)));
        // Flushing lets the next case find its own record at the head, as FrameOf looks only at
        // the first item.
        queue_flush_all();
    }
    {
        SCOPED_TRACE("H.264 other frame, front camera");
        enque_reset_state();
        // 999 microseconds is the largest value that must still give 0 ms. The other numbers are
        // 700 = 0x02BC, 640 = 0x0280 and 480 = 0x01E0.
        ASSERT_EQ(1, Video(5, 0, 0, kEnqueT0, 999, 700, 640, 480));
        Bytes e = head;
        set_bytes(e, 8, {0x01, 0, 0, 0, 0, 0xBC, 0x02, 0x00, 0x00});
        set_bytes(e, 25, {0x00, 0x00});
        set_bytes(e, 35, {0x05, 0x00, 0x03, 0x80, 0x02, 0xE0, 0x01});
        set_bytes(e, 102, {0x01});
        EXPECT_EQ(e, FrameOf(rec_video_queue(0, REC_DIR_NORMAL)));
        queue_flush_all();
    }
    {
        SCOPED_TRACE("JPEG picture");
        enque_reset_state();
        ASSERT_EQ(1, Video(2, 0, 0, kEnqueT0, 5000, 300, 320, 240));
        Bytes e = head;
        set_bytes(e, 8, {0x01, 0, 0, 0, 0, 0x2C, 0x01, 0x00, 0x00});
        set_bytes(e, 25, {0x05, 0x00});
        // A JPEG gets frame type 1 at byte 37, against 2 for an H.264 key frame and 3 for another
        // H.264 frame.
        set_bytes(e, 35, {0x02, 0x00, 0x01, 0x40, 0x01, 0xF0, 0x00});
        set_bytes(e, 102, {0x01});
        EXPECT_EQ(e, FrameOf(rec_video_queue(0, REC_DIR_NORMAL)));
        queue_flush_all();
    }
    {
        SCOPED_TRACE("audio block");
        enque_reset_state();
        ASSERT_EQ(1, Audio(0));
        Bytes e = head;
        set_bytes(e, 8, {0x02, 0, 0, 0, 0, 0x20, 0x03, 0x00, 0x00});
        set_bytes(e, 25, {0x7D, 0x00});
        set_bytes(e, 35, {0x0B, 0x00, 0x00});
        set_bytes(e, 102, {0x01});
        EXPECT_EQ(e, FrameOf(rec_sensor_queue(REC_Q_AUDIO_NORMAL)));
        _REC_ITEM* it = rec_queue_first(rec_sensor_queue(REC_Q_AUDIO_NORMAL));
        EXPECT_EQ(800, rec_item_get_rawSize(it));
        EXPECT_EQ(Bytes(800, 0x11), Bytes(rec_item_raw(it), rec_item_raw(it) + 800));
    }
    // Each sample is X, Y, Z as signed 16-bit little-endian numbers, so sample 1 is 01 00, 00 00,
    // FF FF. Ten samples of 6 bytes make the 60-byte payload (0x3C) of both sensor blocks.
    const Bytes samples = {1, 0,    0,    0, 0xFF, 0xFF, 2, 0,    0,    0,  0xFF, 0xFF, 3, 0,    0,
                           0, 0xFF, 0xFF, 4, 0,    0,    0, 0xFF, 0xFF, 5,  0,    0,    0, 0xFF, 0xFF,
                           6, 0,    0,    0, 0xFF, 0xFF, 7, 0,    0,    0,  0xFF, 0xFF, 8, 0,    0,
                           0, 0xFF, 0xFF, 9, 0,    0,    0, 0xFF, 0xFF, 10, 0,    0,    0, 0xFF, 0xFF};
    {
        SCOPED_TRACE("G-sensor block");
        enque_reset_state();
        st_GsnrData10Hz_5P g = Gsnr();
        // Unlike the other enqueue calls, which return 1, this one returns the status word of the
        // record, the same 17 03 expected at bytes 107 and 108.
        EXPECT_EQ(0x0317, gsnr_enque(0, &g)) << "the status bits are the result";
        Bytes e = head;
        set_bytes(e, 8, {0x04, 0, 0, 0, 0, 0x3C, 0x00, 0x00, 0x00});
        set_bytes(e, 25, {0x28, 0x00});  // 40 ms of the first sample
        set_bytes(e, 102, {0x0A});
        EXPECT_EQ(e, FrameOf(rec_sensor_queue(REC_Q_GSNR_NORMAL)));
        _REC_ITEM* it = rec_queue_first(rec_sensor_queue(REC_Q_GSNR_NORMAL));
        EXPECT_EQ(samples, Bytes(rec_item_raw(it), rec_item_raw(it) + 60));
    }
    {
        SCOPED_TRACE("gyro block");
        enque_reset_state();
        GyroData10Hz g = Gyro();
        EXPECT_EQ(1, gyro_enque(0, &g));
        Bytes e = head;
        set_bytes(e, 8, {0x06, 0, 0, 0, 0, 0x3C, 0x00, 0x00, 0x00});
        set_bytes(e, 25, {0x28, 0x00});
        set_bytes(e, 102, {0x0A});
        EXPECT_EQ(e, FrameOf(rec_sensor_queue(REC_Q_GYRO_NORMAL)));
        _REC_ITEM* it = rec_queue_first(rec_sensor_queue(REC_Q_GYRO_NORMAL));
        EXPECT_EQ(samples, Bytes(rec_item_raw(it), rec_item_raw(it) + 60));
    }
}

TEST_F(Enque, StatusBitsFollowTheVehicleAndTheVideoLossChange) {
    CGlobalCurData& cd = m_global.m_curData;
    st_GsnrData10Hz_5P g = Gsnr();
    // 0 is a successful result here: no status bit is set. Only -1 means the block was turned
    // away.
    EXPECT_EQ(0, gsnr_enque(0, &g));
    cd.SetParkingMode(1);
    cd.SetSpeedOver2(1);
    cd.SetPanicBTNTrig(0x0400);
    cd.SetContDrvTrig(0x2000);
    // The two trigger words go in as given, 0x0400 and 0x2000. Parking mode and the second
    // overspeed flag supply 0x0800 and 0x1000 between them, and the sum is 0x3C00.
    EXPECT_EQ(0x3C00, gsnr_enque(0, &g));
    // Bit 0x0200 marks a change, not a loss: the first block after the word goes from 0 to 1
    // carries it, and the next one does not although the loss persists.
    cd.SetVideoLoss(1);
    EXPECT_EQ(0x3E00, gsnr_enque(0, &g)) << "the video-loss word changed";
    EXPECT_EQ(0x3C00, gsnr_enque(0, &g)) << "and is remembered";
}

TEST_F(Enque, KeyFramesCarryNoMillisecondsWhileTimeStampsAreModified) {
    record_timestamp_modify_Set_enable(1);
    ASSERT_EQ(1, Video(5, 0, 1, kEnqueT0, 480000));
    // Same time as the key frame before it, so the difference in the stored milliseconds can come
    // only from the frame being a key frame or not: 0 against 480 = 0x01E0.
    ASSERT_EQ(1, Video(5, 0, 0, kEnqueT0, 480000));
    _CORE_QUEUE* q = rec_video_queue(0, REC_DIR_NORMAL);
    Bytes key = FrameOf(q);
    EXPECT_EQ(0, key[25] | key[26]);
    _REC_ITEM* it = rec_queue_first(q);
    // Taking an item off by hand means giving back its picture reference as well, and doing so
    // first, while the item can still be asked for its buffer. Otherwise the count in TearDown
    // would not balance.
    gst_buffer_unref(get_video_rawBuffer(it));
    rec_queue_remove_head(q);
    Bytes other = FrameOf(q);
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(0xE0, other[25]);  // 480 ms
    EXPECT_EQ(0x01, other[26]);
}

// ---- routing ---------------------------------------------------------------------------------

TEST_F(Enque, EveryStreamGoesToTheQueuesOfItsRecordModeAndTheUploader) {
    enum Stream { FRONT_KEY, FRONT_OTHER, REAR_KEY, AUDIO, GSNR, GYRO };
    struct Case {
        Stream stream;
        int mode;
        const char* without_uploader;
        const char* with_uploader;
    };
    // Mode 0 records nothing, 1 fills the normal queue, 2 the event queue and 4 both. Mode 3 also
    // fills both, except that front frames other than key frames go to the event queue alone. The
    // network letter does not depend on the mode: with the uploader on, front key frames, G-sensor
    // and gyro blocks get it even in mode 0, while rear video and audio never do.
    const Case cases[] = {
        {FRONT_KEY, 0, "---", "--T"}, {FRONT_OTHER, 0, "---", "---"}, {REAR_KEY, 0, "---", "---"},
        {AUDIO, 0, "---", "---"},     {GSNR, 0, "---", "--T"},        {GYRO, 0, "---", "--T"},
        {FRONT_KEY, 1, "N--", "N-T"}, {FRONT_OTHER, 1, "N--", "N--"}, {REAR_KEY, 1, "N--", "N--"},
        {AUDIO, 1, "N--", "N--"},     {GSNR, 1, "N--", "N-T"},        {GYRO, 1, "N--", "N-T"},
        {FRONT_KEY, 2, "-E-", "-ET"}, {FRONT_OTHER, 2, "-E-", "-E-"}, {REAR_KEY, 2, "-E-", "-E-"},
        {AUDIO, 2, "-E-", "-E-"},     {GSNR, 2, "-E-", "-ET"},        {GYRO, 2, "-E-", "-ET"},
        {FRONT_KEY, 3, "NE-", "NET"}, {FRONT_OTHER, 3, "-E-", "-E-"}, {REAR_KEY, 3, "NE-", "NE-"},
        {AUDIO, 3, "NE-", "NE-"},     {GSNR, 3, "NE-", "NET"},        {GYRO, 3, "NE-", "NET"},
        {FRONT_KEY, 4, "NE-", "NET"}, {FRONT_OTHER, 4, "NE-", "NE-"}, {REAR_KEY, 4, "NE-", "NE-"},
        {AUDIO, 4, "NE-", "NE-"},     {GSNR, 4, "NE-", "NET"},        {GYRO, 4, "NE-", "NET"},
    };
    // Indexed by the Stream value, so the order must follow the enum.
    const char* names[] = {"front key frame", "front other frame", "rear key frame",
                           "audio",           "G-sensor",          "gyro"};
    for (const Case& c : cases) {
        for (int uploader = 0; uploader < 2; ++uploader) {
            SCOPED_TRACE(std::string(names[c.stream]) + ", mode " + std::to_string(c.mode) +
                         (uploader ? ", uploader on" : ", uploader off"));
            record_Set_record_mode(c.mode);
            m_global.m_register.net_service_type = uploader ? 1 : 0;
            std::string where;
            int refs = -1;
            if (c.stream == FRONT_KEY || c.stream == FRONT_OTHER || c.stream == REAR_KEY) {
                const int ch = c.stream == REAR_KEY ? 1 : 0;
                EXPECT_EQ(1, Video(5, ch, c.stream != FRONT_OTHER, kEnqueT0, 0, 5000, 1280, 720, &refs));
                where = Where(rec_video_queue(ch, REC_DIR_NORMAL), rec_video_queue(ch, REC_DIR_EVENT),
                              rec_video_queue(ch, REC_DIR_NETWORK));
                // Queues share one picture buffer and hold a reference each: "NET" must leave 3
                // references and "---" none. In that last case the call still returns 1, so the
                // result alone does not prove that a frame was queued.
                int queued = 0;
                for (char x : where) queued += x != '-';
                EXPECT_EQ(queued, refs) << "one reference per queue";
            } else if (c.stream == AUDIO) {
                EXPECT_EQ(1, Audio(0));
                where =
                    Where(rec_sensor_queue(REC_Q_AUDIO_NORMAL), rec_sensor_queue(REC_Q_AUDIO_EVENT), nullptr);
            } else if (c.stream == GSNR) {
                st_GsnrData10Hz_5P g = Gsnr();
                // Only the sign is checked, because a successful result is the status word and not
                // a fixed 1.
                EXPECT_GE(gsnr_enque(0, &g), 0);
                where = Where(rec_sensor_queue(REC_Q_GSNR_NORMAL), rec_sensor_queue(REC_Q_GSNR_EVENT),
                              rec_sensor_queue(REC_Q_GSNR_NET));
            } else {
                GyroData10Hz g = Gyro();
                EXPECT_EQ(1, gyro_enque(0, &g));
                where = Where(rec_sensor_queue(REC_Q_GYRO_NORMAL), rec_sensor_queue(REC_Q_GYRO_EVENT),
                              rec_sensor_queue(REC_Q_GYRO_NET));
            }
            EXPECT_EQ(uploader ? c.with_uploader : c.without_uploader, where);
            // Flushing after every combination keeps the letters of the next one true and pins a
            // leaked reference to the case that caused it.
            queue_flush_all();
            EXPECT_EQ(m_live, gst_buffer_alloc_count());
        }
    }
}

TEST_F(Enque, NothingIsQueuedWhileRecordingIsOffExceptForTheCardHandOver) {
    record_Set_record_mode(4);
    m_global.m_system.SetRecordStatus(0);
    // Gives the status word a value of 1, so the G-sensor result below can be told from both the
    // refusal -1 and an empty word.
    m_global.m_curData.SetMotionChannel(1);
    st_GsnrData10Hz_5P g = Gsnr();
    GyroData10Hz gy = Gyro();
    EXPECT_EQ(-1, Video(5, 0, 1));
    EXPECT_EQ(-1, Audio(0));
    EXPECT_EQ(0x0001, gsnr_enque(0, &g)) << "the status bits come back even when nothing is queued";
    EXPECT_EQ(-1, gyro_enque(0, &gy));
    for (int i = 0; i < REC_Q_SENSOR_COUNT; ++i) EXPECT_EQ(0, core_queue_count(rec_sensor_queue(i)));
    EXPECT_EQ(0, core_queue_count(rec_video_queue(0, REC_DIR_EVENT)));

    // The hand-over request opens the queues although the record status is still 0, so the same
    // calls that were refused above now succeed.
    m_global.m_status.SetVantileSDOffRequest(1);
    EXPECT_EQ(1, Video(5, 0, 1));
    EXPECT_EQ(1, Audio(0));
    EXPECT_EQ(1, gyro_enque(0, &gy));
    EXPECT_EQ(1, core_queue_count(rec_video_queue(0, REC_DIR_EVENT)));
}

TEST_F(Enque, ChannelsWithoutQueuesAndBadInputQueueNothing) {
    record_Set_record_mode(4);
    CLogCapture log;
    // A channel without a queue is logged but not refused: the result is 1. The reference check in
    // TearDown makes sure that the picture was not kept.
    EXPECT_EQ(1, Video(5, 9, 1)) << "handed to enque, which has no queue for it";
    EXPECT_TRUE(log.Contains("channel error ! ch = 9")) << log.Text();
    EXPECT_EQ(1, Audio(1));
    for (int i = 0; i < REC_Q_SENSOR_COUNT; ++i) EXPECT_EQ(0, core_queue_count(rec_sensor_queue(i)));
    // A record that claims more bytes than its buffer holds would make readers overrun it.
    GstBuffer* b = gst_buffer_new_and_alloc(10);
    // The size field says 11 while the buffer has 10 bytes, the smallest excess that must be
    // refused. A missing buffer and missing audio data are refused with -1 as well.
    _st_VideoBuffer v = {5, 0, 11, 16, 16, 0, 1, (int32_t)kEnqueT0, 0, b};
    EXPECT_EQ(-1, video_enque(0, &v));
    v.buffer = nullptr;
    EXPECT_EQ(-1, video_enque(0, &v));
    gst_buffer_unref(b);
    _st_AudioBuffer a = {0, 0, 0, 100, 0, (int32_t)kEnqueT0, 0, nullptr};
    EXPECT_EQ(-1, audio_enque(0, &a));
    EXPECT_EQ(0, core_queue_count(rec_video_queue(0, REC_DIR_NORMAL)));
    // An unknown record type also returns 1 and leaves only a log line, so callers cannot detect
    // it from the result.
    EXPECT_EQ(1, enque(7, nullptr, nullptr, 0));
    EXPECT_TRUE(log.Contains("frame type error !!!: 0x7")) << log.Text();
}

TEST_F(Enque, AFullQueueGivesBackItsReference) {
    record_Set_record_mode(4);
    SYS.usr_cfg.dbg_dev_max_rec_queue_video = 30;
    // The queues from SetUp must go first, because the new limits take effect only when the queues
    // are built again.
    cleanup_record_queue();
    model_ctx_set_type(MODEL_RZ6);
    m_global.m_register.record_type = 1;
    SYS.usr_cfg.record_channel[0].normal_fps = 1;  // 30 items per video queue
    ASSERT_EQ(0, init_record_queue());
    // In mode 4 each of these frames enters both the normal and the event queue, so after 30
    // frames both are full at the same moment.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(1, Video(5, 0, 0, kEnqueT0, 0, 16));
    int refs = 0;
    // The result is 1 even though neither queue accepts the picture; the reference count and the
    // unchanged length of 30 are what show the drop.
    EXPECT_EQ(1, Video(5, 0, 0, kEnqueT0, 0, 16, 16, 16, &refs));
    EXPECT_EQ(0, refs) << "both full queues released the references they took";
    EXPECT_EQ(30, core_queue_count(rec_video_queue(0, REC_DIR_NORMAL)));
}

// ---- network forwarding ----------------------------------------------------------------------

TEST_F(Enque, PicturesAndSensorBlocksReachTheNetworkProgram) {
    OpenMediaReceiver();
    struct Case {
        const char* what;
        int service, kind, channel, key;
        int result;
        int sent_channel;    // -1: nothing sent
        const char* queued;  // front normal, event, network
    };
    // The result tells whether the frame went on to recording, not whether it was sent: channels 2
    // and 3 give -1 and still reach the network. The queue letters cover the front camera only, so
    // "---" for the channel 1 frame says nothing about the rear queues.
    const Case cases[] = {
        {"fleet uploader: a front key frame is sent and recorded", 1, 5, 0, 1, 1, 0, "NET"},
        {"fleet uploader: other frames are not sent", 1, 5, 0, 0, 1, -1, "NE-"},
        {"insurer edition sends key frames of any channel", 5, 5, 1, 1, 1, 1, "---"},
        {"notification: the picture stream 2 is sent as channel 0 only", 2, 2, 2, 0, -1, 0, "---"},
        {"protocol 4: a JPEG on channel 3 is sent as channel 1, never recorded", 4, 2, 3, 0, -1, 1, "---"},
        {"protocol 4: a key frame on channel 2 is sent as channel 0", 4, 5, 2, 1, -1, 0, "---"},
        {"protocol 4: the front camera is recorded, not sent", 4, 5, 0, 1, 1, -1, "NE-"},
    };
    record_Set_record_mode(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_global.m_register.net_service_type = c.service;
        // Set up again for each case, after the service type has been changed, and ended by
        // ipc_exit at the bottom of the loop.
        ASSERT_GE(ipc_init(), 0);
        EXPECT_EQ(c.result, Video(c.kind, c.channel, c.key, kEnqueT0, 0, 3000, 320, 240));
        Bytes hdr, data;
        const bool got = TakeItem(&hdr, &data);
        EXPECT_EQ(c.sent_channel >= 0, got);
        if (got) {
            EXPECT_EQ(Bytes({0xAA, 0x00, 0xEF, 0xE1}), Bytes(hdr.begin(), hdr.begin() + 4));
            // Byte 36 is the channel in the record. For remapped streams it must hold the number
            // the network side expects, such as 1 for a picture taken on channel 3.
            EXPECT_EQ(c.sent_channel, hdr[36]);
            EXPECT_EQ(0, hdr[9] | hdr[10] | hdr[11] | hdr[12]) << "payload offset 0";
            ASSERT_EQ(3000u, data.size());
            EXPECT_EQ((uint8_t)(2999 * 7), data[2999]);
            // The header has room for 256 bytes but the record fills 117; the next 117 must be 0,
            // so no leftover memory is sent along.
            EXPECT_EQ(Bytes(117, 0), Bytes(hdr.begin() + 117, hdr.begin() + 234))
                << "only the record travels";
        }
        EXPECT_EQ(c.queued, Where(rec_video_queue(0, REC_DIR_NORMAL), rec_video_queue(0, REC_DIR_EVENT),
                                  rec_video_queue(0, REC_DIR_NETWORK)));
        queue_flush_all();
        ipc_exit();
    }
    m_global.m_register.net_service_type = 1;
    ASSERT_GE(ipc_init(), 0);
    st_GsnrData10Hz_5P g = Gsnr();
    GyroData10Hz gy = Gyro();
    gsnr_enque(0, &g);
    gyro_enque(0, &gy);
    // Items arrive in the order they were sent, G-sensor (4) before gyro (6). The first data byte
    // is the low byte of the first X value, 1.
    for (uint8_t type : {0x04, 0x06}) {
        Bytes hdr, data;
        ASSERT_TRUE(TakeItem(&hdr, &data));
        EXPECT_EQ(type, hdr[8]);
        EXPECT_EQ(60u, data.size());
        EXPECT_EQ(1, data[0]);
    }
}

// ---- memory governor -------------------------------------------------------------------------

TEST_F(Enque, GovernorKeepsKeyFramesThenDropsAllAndRecovers) {
    // The sizes are in kB and the log shows MB: 1000000 / 1024 = 976.6. The U figure is what
    // remains, 1000000 - 500000 - 100000 = 400000 kB = 390.625 MB.
    memStat ms = {1000000, 500000, 100000, 1200, 300};
    struct Step {
        const char* what;
        long sec;
        int key;
        double gst, mem;
        int result;
        int skipping, step;
        const char* log;  // expected line, or nullptr for none of the governor's lines
    };
    // The steps share one governor state and must run in this order. Skipping starts when either
    // figure passes 85 and ends only when both are at 80 or less and more than 9 s have gone by:
    // from 101, second 110 is too early and 111 is enough. Above 90 key frames are dropped too and
    // the step becomes 1. The last row clears that step, but skipping goes on.
    const Step steps[] = {
        {"calm", 100, 0, 50, 40, 0, 0, 0, nullptr},
        {"pool at 86 %: other frames go", 101, 0, 86, 40, -1, 1, 0,
         "VIDEO MANAGE[0] START Skip P-frame : GST:86.0 % / 85, MEM:40.00 % / 85, dirty 1200, writeback 300"},
        {"key frames pass", 101, 1, 86, 40, 0, 1, 0, "VIDEO MANAGE[1] Only I-frame : GST:86.0 %"},
        {"still skipping below 80 % before 10 s", 102, 0, 79, 40, -1, 1, 0,
         "VIDEO MANAGE[1] Only I-frame : GST:79.0 %, MEM:40.00 %"},
        {"logged once per frame second", 102, 0, 79, 40, -1, 1, 0, nullptr},
        {"9 s are not enough", 110, 0, 79, 40, -1, 1, 0, "VIDEO MANAGE[1] Only I-frame"},
        {"more than 9 s and everything at 80 % or less", 111, 0, 80, 80, 0, 0, 0,
         "VIDEO MANAGE[2] All frame : GST:80.0 % / 80, MEM:80.00 % / 80"},
        {"memory at 86 % starts skipping too", 112, 0, 50, 86, -1, 1, 0, "VIDEO MANAGE[0] START"},
        {"pool above 90 %: even key frames go", 113, 1, 91, 40, -1, 1, 1,
         "gst_buffer_usage Full (drop all frame) : GST:91.0 %, MEM:40.00 % "
         "(T:976.6MB,F:488.3MB,I:97.7MB,U:390.625MB), Dirty:1200kB,WriteBack:300kB"},
        {"memory above 90 %", 114, 1, 50, 91, -1, 1, 1,
         "memusage Full (drop all frame) : GST:50.0 %, MEM:91.00 %"},
        {"a key frame with room clears the step", 115, 1, 50, 40, 0, 1, 0, "VIDEO MANAGE[1]"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        CLogCapture log;
        // The usage figures are passed in, so the timeline needs neither a full pool nor real
        // waiting. 0 lets the frame through and -1 drops it.
        EXPECT_EQ(s.result, enque_video_governor(s.sec, s.key, s.gst, s.mem, ms));
        EXPECT_EQ(s.skipping, enque_governor_skipping());
        EXPECT_EQ(s.step, enque_rate_control_step());
        if (s.log)
            EXPECT_TRUE(log.Contains(s.log)) << log.Text();
        else
            EXPECT_FALSE(log.Contains("MANAGE") || log.Contains("Full")) << log.Text();
    }
}

TEST_F(Enque, SensorsFollowTheStepAndAreFreedWhenVideoStops) {
    record_Set_record_mode(1);
    memStat ms = {1000000, 900000, 0, 0, 0};
    // Video finds the pool full at kEnqueT0 and then stops; the pool empties.
    ASSERT_EQ(-1, enque_video_governor(kEnqueT0, 1, 95, 10, ms));
    // The 95 % was only an argument and the real pool is almost empty, so the refusals below come
    // from this step and not from actual pool use.
    ASSERT_EQ(1, enque_rate_control_step());
    struct Case {
        uint32_t sec;
        bool dropped;
    };
    // Sensor times are compared with the last video time: up to 2 s later the step still blocks
    // them, from 3 s on it no longer does. This keeps sensors from being blocked for good when no
    // video frame comes to clear the step.
    const Case cases[] = {{kEnqueT0, true}, {kEnqueT0 + 2, true}, {kEnqueT0 + 3, false}, {kEnqueT0 + 60, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sec - kEnqueT0);
        st_GsnrData10Hz_5P g = Gsnr(c.sec);
        GyroData10Hz gy = Gyro(c.sec);
        EXPECT_EQ(c.dropped ? -1 : 0, gsnr_enque(0, &g));
        EXPECT_EQ(c.dropped ? -1 : 1, gyro_enque(0, &gy));
        EXPECT_EQ(c.dropped ? -1 : 1, Audio(0, c.sec));
    }
    // Of the four times only the last two pass, which leaves two blocks in each queue.
    EXPECT_EQ(2, core_queue_count(rec_sensor_queue(REC_Q_GSNR_NORMAL)));
    EXPECT_EQ(2, core_queue_count(rec_sensor_queue(REC_Q_AUDIO_NORMAL)));
    EXPECT_EQ(1, enque_rate_control_step()) << "only video changes the step";
    // The pool itself at 90 % still refuses sensor blocks.
    EXPECT_EQ(1, enque_sensor_refused(kEnqueT0 + 100, 90.0));
}

TEST_F(Enque, VideoEnqueReadsThePoolUseOnlyWhileRecordControlIsOn) {
    // The pool shrinks to 1 MB so that a single buffer can push it over the limit: 960000 /
    // 1048576 = 91.6 %. TearDown sets the size back to 35.
    gst_init(1);
    // 91.6 % of a 1 MB pool; new frames still get buffers (the pool looks only at what it holds).
    GstBuffer* hog = gst_buffer_new_and_alloc_ptr(960000, std::vector<uint8_t>(960000).data());
    ASSERT_TRUE(hog);
    SYS.usr_cfg.record_control = 0;
    EXPECT_EQ(1, Video(5, 0, 0, kEnqueT0, 0, 100)) << "no governor without RECORD_CONTROL";
    SYS.usr_cfg.record_control = 1;
    // Even a key frame is refused, since the use is above 90 % and not merely above 85 %.
    EXPECT_EQ(-1, Video(5, 0, 1, kEnqueT0, 0, 100));
    EXPECT_EQ(1, enque_rate_control_step());
    EXPECT_EQ(-1, Audio(0)) << "the pool is above 90 %";
    queue_flush_all();
    // The test holds this buffer itself, so flushing the queues does not free it, and TearDown
    // would count it as a leak.
    gst_buffer_unref(hog);
}

// ---- panic audio window and lateness ---------------------------------------------------------

TEST_F(Enque, PanicAudioWindowOpensAtThePressAndClosesAfterItsTime) {
    m_global.m_register.record_type = 1;
    SYS.usr_cfg.record_aud_bypanic = 1;
    // With a press at 1000 the window takes times from 1000 up to but not including 1120, so 1119
    // is the last second recorded.
    SYS.usr_cfg.record_aud_filter_time = 120;
    CGlobalCurData& cd = m_global.m_curData;
    EXPECT_EQ(-1, Audio(0, 1000)) << "no press yet";
    cd.SetRecordAudioFilterTime(1000);
    // Blocks captured before the press can still arrive after it. They are refused, but must leave
    // the window open for the ones that follow.
    EXPECT_EQ(-1, Audio(0, 999)) << "a block from before the press";
    EXPECT_EQ(1000, cd.GetRecordAudioFilterTime()) << "does not cancel the window";
    {
        CLogCapture log;
        EXPECT_EQ(1, Audio(0, 1000));
        // The log shows local time: 1000 s is 00:16:40 UTC, which is 09:16:40 in the fixture's
        // zone, nine hours ahead.
        EXPECT_TRUE(log.Contains("audio enque start 09:16:40")) << log.Text();
    }
    EXPECT_EQ(1, Audio(0, 1119));
    {
        CLogCapture log;
        EXPECT_EQ(-1, Audio(0, 1120)) << "start + duration is outside";
        EXPECT_TRUE(log.Contains("audio enque stop 09:16:40 ~ 09:18:40(120sec)")) << log.Text();
    }
    // Closing puts the start back to 0, the state of no press, so the block at 1121 is refused
    // until a new press sets it.
    EXPECT_EQ(0, cd.GetRecordAudioFilterTime());
    EXPECT_EQ(-1, Audio(0, 1121));
    EXPECT_EQ(2, core_queue_count(rec_sensor_queue(REC_Q_AUDIO_NORMAL)));
}

TEST_F(Enque, LateFramesAreCountedAndReportedWithTheNextTimelyOne) {
    // Lateness is measured against the real clock, so the frame times are built from it. A frame
    // stamped 5 s ago is about 5000 ms late; asking only for more than 4000 leaves slack.
    struct timeval now;
    gettimeofday(&now, nullptr);
    st_FRAME_INFO_V4 f;
    memset(&f, 0, sizeof(f));
    f.dwTime = (uint32_t)now.tv_sec - 5;
    EXPECT_GT(enque_dbg_timegap(2, &f, 300), 4000);
    EXPECT_GT(enque_dbg_timegap(2, &f, 300), 4000);
    // A time in the future counts as timely and gives 0, not a negative gap. This call reports the
    // two late frames counted above, which is the "2ea" in the log.
    f.dwTime = (uint32_t)now.tv_sec + 5;  // not late
    CLogCapture log;
    EXPECT_EQ(0, enque_dbg_timegap(2, &f, 300));
    EXPECT_TRUE(log.Contains("enque type[2] 2ea, frm time")) << log.Text();
    log.Clear();
    // The report clears the count, so a second timely frame finds nothing to tell and logs
    // nothing.
    EXPECT_EQ(0, enque_dbg_timegap(2, &f, 300));
    EXPECT_EQ("", log.Text());
}

}  // namespace
