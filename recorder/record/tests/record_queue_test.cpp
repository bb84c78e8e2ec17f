// The core queue's placement and wrap rules, its fill rate, the record items, the queue set of
// each model with its capacities, the flushes and the fill-rate checks.
#include "record_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dr_log.h"
#include "global_data.h"
#include "model.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

// Payload bytes that give an item of exactly `slot` ring bytes (slot a multiple of 8).
int payload_for(int slot) {
    // REC_ITEM_HEAD depends on the pointer size, so the payload is worked out from the slot: a
    // 64-byte slot carries 44 bytes with a 20-byte head and 52 with a 12-byte one. The ring
    // offsets in the tests are then the same on both.
    return slot - REC_ITEM_HEAD;
}

// Returns what the queue returned, null when it refused the item. The payload is filled with the
// tag, so a test can tell by its first byte which item it holds.
_REC_ITEM* add(_CORE_QUEUE* q, int slot, uint8_t tag) {
    std::vector<uint8_t> data((size_t)payload_for(slot), tag);
    return core_queue_add_tail(q, data.data(), (int)data.size(), nullptr, 0);
}

// Frees the ring even when an ASSERT leaves the test early. References held by video items are not
// its concern: tests that store buffers release them on their own.
struct QueueDeleter {
    void operator()(_CORE_QUEUE* q) const { core_queue_free(q); }
};
using QueuePtr = std::unique_ptr<_CORE_QUEUE, QueueDeleter>;

// Queue-full lines share one second across all queues: start each test past that second.
void wait_for_fresh_full_log_second() {
    // Spins until the clock shows a new second, which takes up to one second. Without it a refusal
    // in an earlier test could already have used up this second's line, and the expected text
    // would be missing.
    const time_t t = time(nullptr);
    while (time(nullptr) == t) usleep(1000);
}

// Four 64-byte slots fill the 256-byte ring at offsets 0, 64, 128 and 192. Taking A off leaves a
// gap of exactly one slot before the head, which E must be able to use.
TEST(CoreQueue, ExactFitWrapAndRefusalAtTheHead) {
    QueuePtr q(core_queue_alloc("t", 256));
    ASSERT_TRUE(q);
    _REC_ITEM* a = add(q.get(), 64, 'A');
    ASSERT_TRUE(a);
    ASSERT_TRUE(add(q.get(), 64, 'B'));
    ASSERT_TRUE(add(q.get(), 64, 'C'));
    ASSERT_TRUE(add(q.get(), 64, 'D')) << "a slot of exactly the remaining bytes fits";
    EXPECT_EQ(100, core_queue_buffer_use_rate(q.get()));
    {
        wait_for_fresh_full_log_second();
        CLogCapture log;
        EXPECT_EQ(nullptr, add(q.get(), 64, 'E'));
        EXPECT_TRUE(
            log.Contains("t queue buffer full, total = 256 byte, remain 0, requre 64, stream count=4"))
            << log.Text();
    }
    // The removed item's address is kept only for comparing with the next placement; its content
    // is not read again.
    EXPECT_EQ(a, core_queue_remove_head(q.get()));
    _REC_ITEM* e = add(q.get(), 64, 'E');
    EXPECT_EQ(a, e) << "wraps to the start when the bytes before the head equal the slot";
    // Tail end 64, head 64, wrapped: 256 + 64 - 64 = 256 bytes used, so a full wrapped ring must
    // not be taken for an empty one although both positions are equal.
    EXPECT_EQ(100, core_queue_buffer_use_rate(q.get()));
    EXPECT_EQ(nullptr, add(q.get(), 24, 'F')) << "wrapped: no gap between tail and head";
    EXPECT_EQ(4, core_queue_count(q.get()));
    // Order survives the wrap: B C D E.
    const char order[] = "BCDE";
    // Looping over a std::string rather than the array leaves out the closing zero byte, which
    // would ask for a fifth item.
    for (char c : std::string(order)) {
        _REC_ITEM* it = core_queue_first(q.get());
        ASSERT_TRUE(it);
        EXPECT_EQ((uint8_t)c, rec_item_payload(it)[0]);
        core_queue_remove_head(q.get());
    }
    EXPECT_EQ(0, core_queue_buffer_use_rate(q.get()));
}

// After A is removed there are 64 bytes free behind the tail and 64 before the head. An item must
// lie in one piece, so the two gaps do not add up to the 128 bytes D needs.
TEST(CoreQueue, WrapRefusedWhenTheBytesBeforeTheHeadAreTooFew) {
    QueuePtr q(core_queue_alloc("w", 256));
    add(q.get(), 64, 'A');
    add(q.get(), 64, 'B');
    add(q.get(), 64, 'C');
    core_queue_remove_head(q.get());
    wait_for_fresh_full_log_second();
    CLogCapture log;
    EXPECT_EQ(nullptr, add(q.get(), 128, 'D'));
    EXPECT_TRUE(log.Contains("w queue buffer full, total = 256 byte, remain 64, requre 128, stream count=2"))
        << log.Text();
    // A smaller item still fits after the tail.
    EXPECT_TRUE(add(q.get(), 64, 'E'));
}

// D does not fit in the 32 bytes after C, so it goes to offset 0. The skipped bytes cannot be used
// until the head has moved past them, hence they count in the rate.
TEST(CoreQueue, UnusedEndOfTheSpaceCountsAsUsed) {
    QueuePtr q(core_queue_alloc("u", 256));
    add(q.get(), 64, 'A');
    add(q.get(), 64, 'B');
    add(q.get(), 96, 'C');  // ends at 224
    core_queue_remove_head(q.get());
    ASSERT_TRUE(add(q.get(), 64, 'D'));  // 32 bytes at the end stay unused
    // used = 256 + end of tail (64) - head (64)
    EXPECT_EQ(100, core_queue_buffer_use_rate(q.get()));
    core_queue_remove_head(q.get());  // B
    // 256 + 64 - 128 = 192
    EXPECT_EQ(75, core_queue_buffer_use_rate(q.get()));
}

// B ended at 128 and C would fit there too, so getting the first address back shows that emptying
// resets the position rather than that C wrapped.
TEST(CoreQueue, EmptiedQueuePlacesAtTheStartAgain) {
    QueuePtr q(core_queue_alloc("e", 256));
    _REC_ITEM* first = add(q.get(), 64, 'A');
    add(q.get(), 64, 'B');
    core_queue_remove_head(q.get());
    core_queue_remove_head(q.get());
    EXPECT_EQ(first, add(q.get(), 64, 'C'));
}

// The failure paths: removing from an empty ring, an item larger than the whole ring, and a null
// queue given to the wrappers.
TEST(CoreQueue, EmptyRemovalOversizeAndNullQueue) {
    QueuePtr q(core_queue_alloc("n", 64));
    {
        CLogCapture log;
        EXPECT_EQ(nullptr, core_queue_remove_head(q.get()));
        EXPECT_TRUE(log.Contains("n queue empty")) << log.Text();
        // Removing from an empty queue must leave the count at 0 and not report it as damaged.
        EXPECT_FALSE(log.Contains("count wrong"));
    }
    EXPECT_EQ(0, core_queue_count(q.get()));
    EXPECT_EQ(nullptr, add(q.get(), 72, 'X')) << "a slot above the capacity never fits";
    EXPECT_EQ(nullptr, rec_queue_add_tail(nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(nullptr, rec_queue_first(nullptr));
    EXPECT_EQ(nullptr, rec_queue_remove_head(nullptr));
    EXPECT_EQ(0, rec_queue_buffer_use_rate(nullptr));
    // These calls have no result to compare; getting past them without a crash is the test.
    rec_queue_flush(nullptr);
    rec_queue_flush_video(nullptr);
    core_queue_free(nullptr);
}

// The two parts of an item are joined without a gap. With a 20-byte head, 8 payload bytes need 28
// and take a 32-byte slot; with a 12-byte head, 20 become 24.
TEST(CoreQueue, TwoPartsAreContiguousAndSlotsRoundUp) {
    QueuePtr q(core_queue_alloc("p", 1024));
    _REC_ITEM* it = core_queue_add_tail(q.get(), "abc", 3, "defgh", 5);
    ASSERT_TRUE(it);
    EXPECT_EQ(8u, it->payload_length);
    EXPECT_EQ(0, memcmp(rec_item_payload(it), "abcdefgh", 8));
    EXPECT_EQ((uint32_t)((8 + REC_ITEM_HEAD + 7) / 8 * 8), it->slot_size);
    // A missing part keeps its length: the payload length is the sum either way.
    _REC_ITEM* it2 = core_queue_add_tail(q.get(), nullptr, 4, "xy", 2);
    ASSERT_TRUE(it2);
    EXPECT_EQ(6u, it2->payload_length);
    // Only the second part is compared, at offset 4 behind the space kept for the missing one;
    // what those four bytes hold is not promised here.
    EXPECT_EQ(0, memcmp(rec_item_payload(it2) + 4, "xy", 2));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(it2) % 8) << "items stay 8-aligned";
}

// Each 32-byte ring is full after one item, so every later add is refused and changes nothing.
// That lets the attempts repeat on the same queues.
TEST(CoreQueue, OneFullLinePerSecondForAllQueues) {
    QueuePtr a(core_queue_alloc("qa", 32)), b(core_queue_alloc("qb", 32));
    add(a.get(), 32, 'x');
    add(b.get(), 32, 'y');
    for (int attempt = 0; attempt < 3; ++attempt) {
        wait_for_fresh_full_log_second();
        CLogCapture log;
        // The second is noted before the two refusals and compared after them. If it changed in
        // between, qb could rightly log its own line, so that attempt proves nothing.
        const time_t t0 = time(nullptr);
        add(a.get(), 32, 'x');
        add(b.get(), 32, 'y');
        if (time(nullptr) != t0) continue;  // crossed a second: try again
        EXPECT_TRUE(log.Contains("qa queue buffer full")) << log.Text();
        EXPECT_FALSE(log.Contains("qb queue buffer full")) << log.Text();
        return;
    }
    FAIL() << "never stayed within one second";
}

// Each record carries its producer, its running number and words computed from both, so the
// consumer can detect a lost, repeated, reordered or overwritten item without sharing any state
// with the producers.
TEST(CoreQueue, ProducersOnSeveralThreadsAndOneConsumerLoseAndMixNothing) {
    // A small ring so that producers often find it full and wrap around the consumer.
    QueuePtr q(core_queue_alloc("mt", 4096));
    constexpr int kProducers = 3, kItems = 20000;
    std::atomic<int> refused{0};  // full-ring refusals, retried by the producer
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // The number advances only when the item was accepted; a refused one is built again
            // with the same content, so no gap in the numbers comes from a full ring.
            for (int i = 0; i < kItems;) {
                uint32_t rec[2 + 8] = {(uint32_t)p, (uint32_t)i};
                for (int k = 0; k < 8; ++k) rec[2 + k] = (uint32_t)(p * 1000003 + i * 31 + k);
                // Lengths run from 8 bytes (producer and number alone) to 40 (all ten words), so
                // the wrap falls at changing places and leaves unused ends of different sizes.
                const int len = 8 + 4 * (i % 9);  // variable sizes
                if (core_queue_add_tail(q.get(), rec, len, nullptr, 0))
                    ++i;
                else
                    refused++, std::this_thread::yield();
            }
        });
    }
    int next[kProducers] = {};
    int taken = 0, bad = 0;
    while (taken < kProducers * kItems) {
        // The first item stays in the ring while it is read; its space goes back to the producers
        // at the removal below, so the copy and the checks must come first.
        _REC_ITEM* it = core_queue_first(q.get());
        if (!it) {
            std::this_thread::yield();
            continue;
        }
        uint32_t rec[10] = {};
        memcpy(rec, rec_item_payload(it), it->payload_length);
        const uint32_t p = rec[0], i = rec[1];
        // The producer number is range-checked first because it indexes next[]; a damaged value
        // then counts as bad instead of reading outside the array.
        if (p >= (uint32_t)kProducers || i != (uint32_t)next[p] || it->payload_length != 8 + 4 * (i % 9))
            ++bad;
        // Adding 2 to k instead of subtracting it from the word count keeps the unsigned
        // arithmetic from going below zero. An 8-byte item has two words and skips the loop.
        for (uint32_t k = 0; k + 2 < it->payload_length / 4; ++k)
            if (rec[2 + k] != p * 1000003 + i * 31 + k) ++bad;
        // Expect the successor of what actually came, so one lost item is counted once and not
        // again for all that follow.
        if (p < (uint32_t)kProducers) next[p] = (int)i + 1;
        core_queue_remove_head(q.get());
        ++taken;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(0, bad) << "items arrive whole and in each producer's order";
    EXPECT_EQ(0, core_queue_count(q.get()));
}

// ---- record items ------------------------------------------------------------------------------

TEST(RecordItem, VideoItemHoldsTheHostPointerAndIsChecked) {
    // A video item is the frame record followed by the bytes of a GstBuffer pointer, not by the
    // picture. That is why the address of the pointer and its size are passed to the queue.
    gst_init(35);
    QueuePtr q(core_queue_alloc("v", 4096));
    GstBuffer* buf = gst_buffer_new_and_alloc(100);
    ASSERT_TRUE(buf);
    st_FRAME_INFO_V4 f;
    memset(&f, 0, sizeof(f));
    f.dwPayloadLength = 100;
    _REC_ITEM* it = rec_queue_add_tail(q.get(), &f, &buf, (int)sizeof(buf));
    ASSERT_TRUE(it);
    EXPECT_EQ((int)sizeof(GstBuffer*), rec_item_get_rawSize(it));
    EXPECT_EQ((uint32_t)REC_VIDEO_SLOT, it->slot_size);
    // With 64-bit pointers the head grows by 8 bytes and the stored pointer by 4; rounding the
    // slot to 8 turns these 12 bytes into 16.
    EXPECT_EQ(sizeof(void*) == 8 ? 152 : 136, REC_VIDEO_SLOT);
    EXPECT_EQ(buf, get_video_rawBuffer(it));
    // Taking an item off does not drop the buffer's reference: buf is used again in the cases
    // below and released once at the end of the test.
    core_queue_remove_head(q.get());

    struct Case {
        const char* what;
        uint32_t record_length;
        // The bytes after the frame record must be exactly one pointer. With 8-byte pointers the
        // second case stores 12 and is refused.
        int raw;  // bytes after the frame record
        bool null_pointer;
        GstBuffer* result;
        const char* log;
    };
    // A length mismatch is reported but the buffer is still handed out; a wrong raw size gives
    // null with a log line; a stored null pointer gives null silently.
    const Case cases[] = {
        {"record length differs from the buffer", 99, (int)sizeof(GstBuffer*), false, buf,
         "invalid stream header size (99), GST_BUFFER_SIZE(100)"},
        {"raw size is not a pointer", 100, 4 + (int)sizeof(GstBuffer*), false, nullptr,
         "get_video_rawBuffer"},
        {"null pointer stored", 100, (int)sizeof(GstBuffer*), true, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.dwPayloadLength = c.record_length;
        // Zeroed and larger than any raw size in the table, so the bytes behind the pointer are
        // defined when the longer case is copied.
        uint8_t raw[32] = {};
        GstBuffer* p = c.null_pointer ? nullptr : buf;
        memcpy(raw, &p, sizeof(p));
        _REC_ITEM* item = rec_queue_add_tail(q.get(), &f, raw, c.raw);
        ASSERT_TRUE(item);
        CLogCapture log;
        EXPECT_EQ(c.result, get_video_rawBuffer(item));
        // A case without a log text demands that nothing at all is logged.
        if (c.log)
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        else
            EXPECT_EQ("", log.Text());
        core_queue_remove_head(q.get());
    }
    {
        CLogCapture log;
        EXPECT_EQ(nullptr, get_video_rawBuffer(nullptr));
        EXPECT_TRUE(log.Contains("D__get_video_rawBuffer[")) << log.Text();
        EXPECT_TRUE(log.Contains("frame item is NULL")) << log.Text();
    }
    gst_buffer_unref(buf);
}

// A flush has to release one reference per item, and an item whose pointer is null must be
// reported without ending the flush early.
TEST(RecordItem, VideoFlushReleasesEveryReferenceAndSurvivesALostOne) {
    gst_init(35);
    // Buffers are counted relative to this value, so ones still alive from elsewhere do not
    // matter.
    const int live = gst_buffer_alloc_count();
    QueuePtr q(core_queue_alloc("front_event", 4096));
    st_FRAME_INFO_V4 f;
    memset(&f, 0, sizeof(f));
    for (int i = 0; i < 3; ++i) {
        GstBuffer* b = gst_buffer_new_and_alloc(10);
        f.dwPayloadLength = 10;
        ASSERT_TRUE(rec_queue_add_tail(q.get(), &f, &b, (int)sizeof(b)));  // the queue owns the reference
    }
    GstBuffer* none = nullptr;
    ASSERT_TRUE(rec_queue_add_tail(q.get(), &f, &none, (int)sizeof(none)));
    EXPECT_EQ(live + 3, gst_buffer_alloc_count());
    CLogCapture log;
    rec_queue_flush_video(q.get());
    EXPECT_EQ(live, gst_buffer_alloc_count());
    EXPECT_EQ(0, core_queue_count(q.get()));
    EXPECT_TRUE(log.Contains("raw buffer assert, buffer is NULL")) << log.Text();
    EXPECT_TRUE(log.Contains("front_event flush..")) << log.Text();
}

// Unlike the other items, a driving packet has no frame record in front: payload length and
// content equal the packet itself.
TEST(RecordItem, DrivingPacketIsTheWholePayload) {
    QueuePtr q(core_queue_alloc("drv_normal", 8192));
    std::vector<uint8_t> packet(DRV_PACKET_SIZE);
    // Counting bytes (0 to 255, then again from 0) make a shifted or cut copy show up in the
    // comparison.
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = (uint8_t)i;
    _REC_ITEM* it =
        drv_queue_add_tail(q.get(), reinterpret_cast<const st_DRV_FRAME_INFO_PACKET_A2*>(packet.data()));
    ASSERT_TRUE(it);
    EXPECT_EQ((uint32_t)DRV_PACKET_SIZE, it->payload_length);
    EXPECT_EQ(0, memcmp(rec_item_payload(it), packet.data(), packet.size()));
    EXPECT_EQ(it, drv_queue_first(q.get()));
    drv_queue_flush(q.get());
    EXPECT_EQ(nullptr, drv_queue_first(q.get()));
}

// ---- capacities and the queue set ------------------------------------------------------------

TEST(RecordQueueSet, CapacitiesFollowTheQueueTimesAndFrameRate) {
    // With 32-bit pointers the item head is 12 bytes and a video slot 136 (448800, 176280,
    // 230112 and 1192112 with the defaults); the host's own sizes are used here.
    const int head = sizeof(void*) == 8 ? 20 : 12;
    const int vslot = sizeof(void*) == 8 ? 152 : 136;
    // The first four values are the inputs; tv, tm and f are the video seconds, meta seconds and
    // frame rate they must lead to.
    struct Case {
        const char* what;
        int video_setting, meta_setting, record_type, ch0_fps;
        int tv, tm, f;
    };
    // A setting of 0 selects 110 seconds for video and 130 for meta, and a frame rate of 0 selects
    // 30. The last case shows 5 fps ignored in record type 4.
    const Case cases[] = {
        {"defaults", 0, 0, 1, 0, 110, 130, 30},
        {"240 s at 15 fps in record type 1", 240, 0, 1, 15, 240, 130, 15},
        {"frame rate used only in record type 1", 0, 0, 2, 15, 110, 130, 30},
        {"10 fps", 0, 0, 1, 10, 110, 130, 10},
        {"short meta time", 30, 30, 4, 5, 30, 30, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st_REC_QUEUE_SIZES s;
        record_queue_compute_sizes(c.video_setting, c.meta_setting, c.record_type, c.ch0_fps, &s);
        // With the defaults and a 152-byte slot this is 30 * 110 * 152 = 501600 bytes.
        EXPECT_EQ(c.f * c.tv * vslot, s.video);
        // One packet per second, each with its own head: 130 * (1344 + 20) = 177320. The three
        // sizes below add the head once for the whole ring instead.
        EXPECT_EQ(c.tm * (1344 + head), s.driving);
        EXPECT_EQ(c.tm * 1770 + head, s.gsnr);
        EXPECT_EQ(c.tm * 1770 + head, s.gyro);
        EXPECT_EQ(c.tm * 9170 + head, s.audio);
    }
}

// The queues, SYS and gbl are process-wide, so the fixture lends its own GlobalData for the length
// of a test and puts the rest back afterwards.
class QueueSet : public ::testing::Test {
protected:
    void SetUp() override {
        gbl = &m_global;
        m_saved = SYS;
        // The rate checks' caches and logged seconds outlive a test: start from none.
        check_record_queue_rate_reset();
    }
    // Cleanup comes first, while gbl and the test's settings are still in place, and may run on
    // queues a test has already cleaned up. gbl is cleared because the object it points to goes
    // away with the fixture.
    void TearDown() override {
        cleanup_record_queue();
        SYS = m_saved;
        model_init();
        gbl = nullptr;
    }
    TempRoot m_root;
    GlobalData m_global;
    System_Config m_saved;
};

TEST_F(QueueSet, EachModelGetsItsQueues) {
    // Six video queues, front then rear, each as normal, event and network, followed by the sensor
    // queues in index order. The gathering loops below must keep this order, since names and
    // presence flags are matched by position.
    const char* names[] = {"front_normal", "front_event",  "front_network", "rear_normal", "rear_event",
                           "rear_network", "audio_normal", "audio_event",   "gsnr_normal", "gsnr_event",
                           "gsnr_net",     "gyro_normal",  "gyro_event",    "gyro_net",    "drv_normal"};
    struct Case {
        int model;
        const char* present;  // one character per queue in the order of `names`
    };
    // As an example, "110000001101101" means front normal and event video, no rear, no audio, no
    // network queues, and the driving queue at the end.
    const Case cases[] = {
        {MODEL_RZ6, "111111111111111"},
        {MODEL_MW4200T, "110000001101101"},
        {MODEL_KL6100, "111000111111111"},
        {MODEL_PAVON, "111000001111111"},
    };
    // The channel's frame rate counts only in record type 1; without it the capacity below would
    // be computed for 30 fps instead of 10.
    m_global.m_register.record_type = 1;
    SYS.usr_cfg.record_channel[0].normal_fps = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(model_str_name[c.model]);
        model_ctx_set_type(c.model);
        CLogCapture log;
        ASSERT_EQ(0, init_record_queue());
        std::vector<_CORE_QUEUE*> qs;
        for (int ch = 0; ch < 2; ++ch)
            for (int d = 0; d < 3; ++d) qs.push_back(rec_video_queue(ch, d));
        for (int i = 0; i < REC_Q_SENSOR_COUNT; ++i) qs.push_back(rec_sensor_queue(i));
        for (size_t i = 0; i < qs.size(); ++i) {
            // A queue the model lacks must be null, not just empty: the wrappers accept null, so
            // callers need no check of the model.
            EXPECT_EQ(c.present[i] == '1', qs[i] != nullptr) << names[i];
            if (qs[i]) {
                EXPECT_STREQ(names[i], core_queue_name(qs[i]));
            }
        }
        EXPECT_EQ(10 * 110 * REC_VIDEO_SLOT, core_queue_capacity(rec_video_queue(0, REC_DIR_NORMAL)));
        EXPECT_EQ(130 * 1770 + REC_ITEM_HEAD, core_queue_capacity(rec_sensor_queue(REC_Q_GYRO_EVENT)));
        EXPECT_TRUE(log.Contains(">>>>>> max_queue_time_video(110sec),max_queue_time_meta(130sec)"))
            << log.Text();
        // Position 3 is rear normal. The line must appear exactly for the models without the
        // second channel.
        EXPECT_EQ(c.present[3] == '0', log.Contains("Second Video queue(normal, event, network) Set NULL"));
        // Each model starts from no queues. The pointers gathered in qs are dead after this, so
        // the checks ask for the queues anew.
        cleanup_record_queue();
        EXPECT_EQ(nullptr, rec_video_queue(0, REC_DIR_NORMAL));
        EXPECT_EQ(nullptr, rec_sensor_queue(REC_Q_DRIVING));
    }
}

TEST_F(QueueSet, CleanupAndFlushAllReleaseVideoReferences) {
    gst_init(35);
    model_ctx_set_type(MODEL_RZ6);
    ASSERT_EQ(0, init_record_queue());
    const int live = gst_buffer_alloc_count();
    st_FRAME_INFO_V4 f;
    memset(&f, 0, sizeof(f));
    f.dwPayloadLength = 8;
    // One buffer is shared by six queues, so it disappears only if the flush releases every
    // queue's reference; a single queue left out would keep it alive.
    GstBuffer* b = gst_buffer_new_and_alloc(8);
    for (int ch = 0; ch < 2; ++ch)
        for (int d = 0; d < 3; ++d) {
            // Each item hands one reference to its queue, taken before the add.
            gst_buffer_ref(b);
            rec_queue_add_tail(rec_video_queue(ch, d), &f, &b, (int)sizeof(b));
        }
    for (int i = 0; i < REC_Q_SENSOR_COUNT; ++i) rec_queue_add_tail(rec_sensor_queue(i), &f, "12345678", 8);
    // Drops the test's own reference, leaving the six in the queues. The count still shows one,
    // since it counts buffers and not references.
    gst_buffer_unref(b);
    EXPECT_EQ(live + 1, gst_buffer_alloc_count());
    queue_flush_all();
    EXPECT_EQ(live, gst_buffer_alloc_count());
    for (int i = 0; i < REC_Q_SENSOR_COUNT; ++i) EXPECT_EQ(0, core_queue_count(rec_sensor_queue(i)));

    // A video item still waiting when the queues are freed: cleanup has to release its reference
    // by itself, with no flush before it.
    b = gst_buffer_new_and_alloc(8);
    rec_queue_add_tail(rec_video_queue(1, REC_DIR_EVENT), &f, &b, (int)sizeof(b));
    CLogCapture log;
    cleanup_record_queue();
    EXPECT_EQ(live, gst_buffer_alloc_count());
    EXPECT_TRUE(log.Contains("start queue clean-up!")) << log.Text();
    EXPECT_TRUE(log.Contains("end queue clean-up!")) << log.Text();
}

// The second argument is the second the result is cached for; the third appears in the log line.
// Both are passed in, so the test moves time without waiting.
TEST_F(QueueSet, RateChecksLookAtTheirQueuesOncePerSecond) {
    model_ctx_set_type(MODEL_RZ6);
    // A 30-second meta time makes smaller rings, which take fewer items to fill.
    SYS.usr_cfg.dbg_dev_max_rec_queue_meta = 30;
    ASSERT_EQ(0, init_record_queue());
    st_FRAME_INFO_V4 f;
    memset(&f, 0, sizeof(f));
    auto fill = [&](_CORE_QUEUE* q, int percent) {
        // Small items raise the rate in fine steps, so filling stops right at the wanted
        // percentage: the log check below expects exactly 86.
        std::vector<uint8_t> data(60);
        while (rec_queue_buffer_use_rate(q) < percent)
            ASSERT_TRUE(rec_queue_add_tail(q, &f, data.data(), (int)data.size()));
    };
    // The driving and rear queues are never compared.
    fill(rec_sensor_queue(REC_Q_DRIVING), 90);
    EXPECT_EQ(0, check_record_queue_rate_over_at(85, 1000, 50));
    // The driving queue stands at 90 percent, yet the check reports everything under 80 because it
    // does not look at that queue.
    EXPECT_EQ(1, check_record_queue_rate_under_at(80, 1000, 50));

    fill(rec_sensor_queue(REC_Q_GYRO_NET), 86);
    {
        CLogCapture log;
        EXPECT_EQ(0, check_record_queue_rate_over_at(85, 1000, 50)) << "cached within the second";
        EXPECT_EQ(1, check_record_queue_rate_over_at(85, 1001, 51));
        EXPECT_TRUE(
            log.Contains("[51] BUF RATE OVER[85] gsnr(0,0,0), gyro(0,0,86), v0(0,0,0), audio(0,0), drv(9"))
            << log.Text();
        // The over check has already moved on to 1001, but the under check last looked at 1000 and
        // repeats its answer from before the gyro queue was filled.
        EXPECT_EQ(1, check_record_queue_rate_under_at(80, 1000, 51)) << "the under check keeps its own cache";
        EXPECT_EQ(0, check_record_queue_rate_under_at(80, 1001, 51));
    }
    rec_queue_flush(rec_sensor_queue(REC_Q_GYRO_NET));
    // The queue is empty by now, but the answer for 1001 is kept; the change shows at 1002, in
    // both checks.
    EXPECT_EQ(1, check_record_queue_rate_over_at(85, 1001, 51));
    EXPECT_EQ(0, check_record_queue_rate_over_at(85, 1002, 52));
    EXPECT_EQ(1, check_record_queue_rate_under_at(80, 1002, 52));
}

// ---- write utility ---------------------------------------------------------------------------

TEST(WriteTimeout, WritesAllStopsOnATimeoutAndOnABrokenPeer) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
    // Ignored, it becomes a write error that the last part can check.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(100, write_timeout(p[1], std::string(100, 'a').data(), 100, 1000));
    char sink[100];
    // Empties the pipe again, so its full capacity is free for the timeout part.
    ASSERT_EQ(100, read(p[0], sink, sizeof(sink)));
    // A full pipe never takes more: the wait ends with what was written.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    // The capacity is asked from the kernel since it can differ between systems. With 65536 bytes,
    // 69632 are offered and 65536 must be reported as written after 20 ms.
    const int cap = fcntl(p[1], F_GETPIPE_SZ);
    std::vector<char> big((size_t)cap + 4096, 'b');
    {
        CLogCapture log;
        const int n = write_timeout(p[1], big.data(), (int)big.size(), 20);
        EXPECT_EQ(cap, n);
        EXPECT_TRUE(log.Contains("write timeout 20 msec, " + std::to_string(cap) + " byte writed"))
            << log.Text();
    }
    // Closing the read end makes the next write fail at once instead of waiting for space.
    close(p[0]);
    {
        CLogCapture log;
        EXPECT_EQ(0, write_timeout(p[1], "x", 1, 20));
        EXPECT_TRUE(log.Contains("write fail")) << log.Text();
    }
    close(p[1]);
}

}  // namespace
