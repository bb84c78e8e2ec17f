// A recording engine on a temporary card, fed with scripted frame streams through the real
// record queues and driven pass by pass on a fake clock.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dm_file_writer.h"
#include "first_mdt_list.h"
#include "global_data.h"
#include "card_write_fail.h"
#include "mdt_test_reader.h"
#include "model.h"
#include "process_sem.h"
#include "rec_enque.h"
#include "record_ctrl.h"
#include "record_file.h"
#include "record_queue.h"
#include "record_services.h"
#include "record_thread.h"
#include "system_config.h"
#include "temp_root.h"

namespace rectest {

// Inline, so the files that include this header share one clock. SetUp sets it and Drain moves it;
// it never advances by itself.
inline struct timeval g_clock = {0, 0};
inline void fake_clock(struct timeval* tv) {
    *tv = g_clock;
}
// The same clock as the card-failure timing's monotonic milliseconds.
inline long long fake_clock_ms() {
    // The cast comes before the multiplication, so present-day seconds times 1000 do not overflow
    // where time_t has 32 bits. {100, 500000} becomes 100500.
    return (long long)g_clock.tv_sec * 1000 + g_clock.tv_usec / 1000;
}

// Event windows of the fake event detection: trigger second, pre and post seconds, event id.
struct Window {
    // Both ends belong to the window: trigger 100 with pre 5 and post 10 covers 95 to 110. The id
    // is used as a bit number, so it has to lie between 0 and 63.
    long trigger;
    int pre;
    int post;
    int id;
};
// These two lists outlive a test, so SetUp empties them. Tests fill them to script events.
inline std::vector<Window> g_windows;
inline std::vector<Window> g_net_windows;

// Classifies second t as seen at time now: 0 after a trigger, 1 up to and including it, 2 outside
// but still recent, 3 outside and old, 4 with no windows or t in the future. For trigger 100, pre
// 5, post 10: t = 100 gives 1, 101 to 110 give 0, and 111 gives 2 until now passes 117, then 3.
inline int window_status(const std::vector<Window>& ws, unsigned long long* ids, long t, long now) {
    *ids = 0;
    if (ws.empty() || t > now) return 4;
    // 9 lies above the real codes, so min() can pick the lowest. Where windows overlap, 0 wins
    // over 1, and ids still collects the bits of both.
    int best = 9;
    for (const Window& w : ws) {
        if (t > w.trigger && t <= w.trigger + w.post) {
            *ids |= 1ULL << w.id;
            best = std::min(best, 0);
        } else if (t >= w.trigger - w.pre && t <= w.trigger) {
            *ids |= 1ULL << w.id;
            best = std::min(best, 1);
        }
    }
    if (best < 9) return best;
    // One second more than the pre time is allowed. Any window in the list can hold t here, even
    // one whose event is long over.
    for (const Window& w : ws)
        if (now - t <= w.pre + 1) return 2;
    return 3;
}
inline int fake_check(int, unsigned long long* ids, long t, long now) {
    return window_status(g_windows, ids, t, now);
}
inline int fake_check_net(int, unsigned long long* ids, long t, long now) {
    return window_status(g_net_windows, ids, t, now);
}
inline long fake_net_event_time() {
    // 0 means nothing found yet and is also the answer for an empty list. The earliest trigger
    // wins whatever the order of the list.
    long first = 0;
    for (const Window& w : g_net_windows)
        if (first == 0 || w.trigger < first) first = w.trigger;
    return first;
}

// Local time (the fixture's zone) to seconds.
inline long T(int h, int m, int s, int day = 14) {
    // December 2026, on the 14th unless a day is given. mktime uses the process time zone, so this
    // must run after SetUp has set TZ; a value computed in a static initialiser could be off by
    // hours.
    struct tm tmv = {};
    tmv.tm_year = 2026 - 1900;
    tmv.tm_mon = 11;
    tmv.tm_mday = day;
    tmv.tm_hour = h;
    tmv.tm_min = m;
    tmv.tm_sec = s;
    tmv.tm_isdst = -1;
    return (long)mktime(&tmv);
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string because the setenv below can invalidate the
        // pointer. The flag keeps an unset TZ apart from an empty one, so TearDown can restore
        // either.
        const char* tz = getenv("TZ");
        m_had_tz = tz != nullptr;
        if (tz) m_tz = tz;
        // The POSIX sign is reversed: KST-9 is nine hours ahead of UTC, with no summer time. T(12,
        // 0, 0) is therefore 03:00 UTC on any machine.
        setenv("TZ", "KST-9", 1);
        tzset();
        gbl = &m_global;
        m_saved = SYS;
        process_sem_init();
        model_ctx_set_type(MODEL_RZ6);
        gst_init(35);
        // Write retries follow at once, so tests with failing writes do not wait. TearDown sets
        // the pause to 100 ms again.
        CDmFileWriter::SetRetryPauseMs(0);
        m_root.mkdirs("/mnt/mmc0/media");
        m_root.mkdirs("/mnt/mmc0/tmp/work");
        m_root.mkdirs("/mnt/mmc1/media");
        // Both cards in their slots: their write failures count.
        m_root.write("/dev/mmcblk0", "");
        m_root.write("/dev/mmcblk1", "");
        SYS.usr_cfg.channel[0].enable = 1;
        SYS.usr_cfg.record_channel[0] = {0, 1, 10, 1, 0};
        SYS.usr_cfg.net_image_timing = 0x2A000;
        SYS.usr_cfg.dbg_dev_dirty_limit = 3000;
        SYS.usr_cfg.dbg_dev_dirty_record_max = 1500;
        SYS.usr_cfg.dbg_dev_dirty_record_min = 800;
        SYS.usr_cfg.dbg_dev_writeback_limit = 3000;
        SYS.usr_cfg.dbg_dev_writeback_record_max = 1500;
        SYS.usr_cfg.dbg_dev_writeback_record_min = 800;
        // Comes after tzset, as T() depends on the zone. Both clock hooks below read this one
        // value and so cannot drift apart.
        g_clock = {T(12, 0, 0), 0};
        record_clock_set(fake_clock);
        sd_write_fail_set_clock(fake_clock_ms);
        static const st_RECORD_EVENT_API api = {fake_check, fake_check_net, nullptr, fake_net_event_time,
                                                nullptr,    nullptr,        nullptr};
        record_set_event_api(&api);
        g_windows.clear();
        g_net_windows.clear();
        // Last, because it loads the parameters and builds the queues, and the settings above must
        // be in place by then.
        SetMode(1);
    }
    void TearDown() override {
        // Files are closed while the queues, the clock and gbl still exist; gbl is cleared only
        // after the cleanup calls have run.
        rec_close_all_files();
        rec_file_reset();
        cleanup_record_queue();
        record_set_event_api(nullptr);
        record_clock_set(nullptr);
        sd_write_fail_set_clock(nullptr);
        record_Cleanup();
        enque_reset_state();
        SYS = m_saved;
        model_init();
        gst_init(35);
        gbl = nullptr;
        CDmFileWriter::SetRetryPauseMs(100);
        if (m_had_tz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // A fresh engine in `mode` (queues, state, deques on), as after start-up and the write phase.
    void SetMode(int mode) {
        // A test may call this again in the middle to change mode, so whatever the previous mode
        // left open or queued goes first. Files already on the card stay.
        rec_close_all_files();
        rec_file_reset();
        cleanup_record_queue();
        enque_reset_state();
        // Set before the two parameter loads below, so that they run with the new mode in place.
        m_global.m_register.record_type = mode;
        m_global.m_register.boot_status = 2;
        m_global.m_register.delete_thread_timer = -1;
        record_load_StaticParam();
        record_load_ConfigParam();
        ASSERT_EQ(0, init_record_queue());
        CGlobalSystem& sys = m_global.m_system;
        sys.SetValidSD(1);
        sys.SetRecordStatus(1);
        sys.SetSD_count(1);
        // Sequence numbers are only filled in when still 0, so after a second SetMode the
        // numbering carries on rather than starting again at 1.
        if (sys.GetNormalFileSeqNum() == 0) sys.SetNormalFileSeqNum(1);
        if (sys.GetEventFileSeqNum() == 0) sys.SetEventFileSeqNum(1);
        if (sys.GetEcallFileSeqNum() == 0) sys.SetEcallFileSeqNum(1);
        m_global.m_status.SetSystemInit(1);
        record_engine_init();
        record_ctrl_notify_deque_init();
    }

    static st_FRAME_INFO_V4 Rec(uint8_t type, long sec, int ms, int ch = 0, uint8_t ftype = 0, uint32_t len = 60) {
        st_FRAME_INFO_V4 f;
        // Clears the padding and the fields not set below too, so that records built from the same
        // arguments are alike byte for byte.
        memset(&f, 0, sizeof(f));
        f.dwStructId = MDT_ID_FRAME_INFO;
        f.byVersion = MDT_FRAME_INFO_VERSION;
        f.byRecordType = type;
        f.dwPayloadLength = len;
        f.dwTime = (uint32_t)sec;
        const mdt_zone_t z = mdt_local_zone((time_t)sec);
        f.sUtcOffset = z.utc_minutes;
        f.byDst = z.dst;
        f.wMillisec = (uint16_t)ms;
        f.byChannel = (uint8_t)ch;
        f.byFrameType = ftype;
        // A G-sensor or gyro block carries ten units, so the default 60 bytes are 6 bytes per
        // unit. Other types count as one unit.
        f.byUnits = type == MDT_REC_GSNR || type == MDT_REC_GYRO ? 10 : 1;
        if (type == MDT_REC_VIDEO) {
            f.byStreamKind = MDT_STREAM_H264;
            f.wWidth = 640;
            f.wHeight = 360;
        } else if (type == MDT_REC_AUDIO) {
            f.byStreamKind = MDT_STREAM_AUDIO;
        }
        return f;
    }

    void Video(long sec, int ms, int ch, bool key, int size = 1500) {
        st_FRAME_INFO_V4 f = Rec(MDT_REC_VIDEO, sec, ms, ch, key ? MDT_FRAME_H264_KEY : MDT_FRAME_H264_OTHER,
                                 (uint32_t)size);
        // The whole picture is filled with one byte taken from the time, cut to 8 bits, so
        // neighbouring frames differ in content.
        std::vector<uint8_t> pic((size_t)size, (uint8_t)(sec + ms));
        GstBuffer* b = gst_buffer_new_and_alloc_ptr(size, pic.data());
        ASSERT_TRUE(b);
        // For video the pointer itself is passed with the size of a pointer as length; the
        // picture's real size travels in the frame record. The unref afterwards drops the
        // reference obtained from the allocation.
        enque(ENQUE_VIDEO, &f, reinterpret_cast<char*>(b), (int)sizeof(b));
        gst_buffer_unref(b);
    }
    void Sensor(int kind, long sec, int ms) {
        // Any kind other than audio and G-sensor becomes a gyro record. The data byte is the step
        // number 0 to 9 within the second.
        const uint8_t type = kind == ENQUE_AUDIO ? MDT_REC_AUDIO : kind == ENQUE_GSNR ? MDT_REC_GSNR : MDT_REC_GYRO;
        const int len = kind == ENQUE_AUDIO ? 160 : 60;
        st_FRAME_INFO_V4 f = Rec(type, sec, ms, 0, 0, (uint32_t)len);
        std::vector<char> data((size_t)len, (char)(ms / 100));
        enque(kind, &f, data.data(), len);
    }

    // Streams from `from` (inclusive) to `to` (exclusive), in 100 ms steps: a G-sensor, gyro and
    // audio block each step, front video at 10 frames a second with a key frame each second,
    // and the rear camera alike when `rear`.
    void Feed(long from, long to, bool rear = false) {
        for (long s = from; s < to; ++s)
            for (int ms = 0; ms < 1000; ms += 100) {
                // Blocks are queued out of time order on purpose of the step's layout: at step 200
                // the stamps arrive as 230, 260 for the rear, 210, 200 and 205. A second makes 40
                // records, or 50 with the rear camera.
                Video(s, ms + 30, 0, ms == 0);
                if (rear) Video(s, ms + 60, 1, ms == 0);
                Sensor(ENQUE_AUDIO, s, ms + 10);
                Sensor(ENQUE_GSNR, s, ms);
                Sensor(ENQUE_GYRO, s, ms + 5);
            }
    }
    // Passes until nothing moves for a while, at wall time `now`.
    int Drain(long now) {
        // The clock stands half a second past now for the whole drain. One pass that moves
        // something resets the idle count, so the loop ends after 30 empty passes in a row.
        g_clock = {now, 500000};
        int total = 0, idle = 0;
        while (idle < 30) {
            const int n = record_engine_pass((time_t)now);
            total += n;
            idle = n ? 0 : idle + 1;
        }
        return total;
    }
    // Feeds second by second and drains one second behind the frames, as a live run does.
    void Run(long from, long to, bool rear = false, const std::function<void(long)>& each = nullptr) {
        for (long s = from; s < to; ++s) {
            Feed(s, s + 1, rear);
            // Second s is drained at wall time s + 1, and the callback runs after that, so it sees
            // the state once the frames of s have been offered to the engine.
            Drain(s + 1);
            if (each) each(s);
        }
    }

    // Logical paths of the files under a folder, sorted.
    std::vector<std::string> Files(const std::string& logical, const std::string& ext) {
        std::vector<std::string> out;
        // A std::function, because a lambda held in auto could not call itself by name. Paths stay
        // logical and m_root.host() maps them just for the file calls; a folder that cannot be
        // opened adds nothing.
        std::function<void(const std::string&)> walk = [&](const std::string& l) {
            DIR* d = opendir(m_root.host(l).c_str());
            if (!d) return;
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                // Without this the walk would descend into the same folder again and again.
                if (n == "." || n == "..") continue;
                std::string p = l + "/" + n;
                struct stat st;
                if (stat(m_root.host(p).c_str(), &st) != 0) continue;
                // The length test comes before the subtraction, which would wrap for a name
                // shorter than the extension. It also leaves out a file named just like the
                // extension.
                if (S_ISDIR(st.st_mode))
                    walk(p);
                else if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
                    out.push_back(p);
            }
            closedir(d);
        };
        walk(logical);
        // readdir gives no fixed order, so sorting is what lets tests compare lists or take the
        // first and last file.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Swaps the last character without checking it, so a path ending in .mdt gives the index file
    // ending in .mdx.
    std::string Mdx(const std::string& mdt) { return mdt.substr(0, mdt.size() - 1) + "x"; }

    // Reads a closed pair and checks every rule of the format; returns the data file.
    mdtr::File ClosedPair(const std::string& mdt) {
        // The checks are EXPECTs because ASSERT cannot be used in a function that returns a value.
        // The data file is returned even after a failed check, so callers may get an incomplete
        // one.
        mdtr::File d = mdtr::read_data(m_root.host(mdt));
        mdtr::File x = mdtr::read_index(m_root.host(Mdx(mdt)));
        EXPECT_TRUE(d.exists) << mdt;
        EXPECT_EQ("", d.error) << mdt;
        EXPECT_FALSE(d.torn_tail) << mdt;
        EXPECT_TRUE(d.ended) << mdt;
        EXPECT_EQ("", mdtr::check_invariants(d)) << mdt;
        EXPECT_EQ("", mdtr::check_pair(d, x, false)) << mdt;
        return d;
    }

    // Declared first and so destroyed last: the temporary root outlives the global data below.
    TempRoot m_root;
    GlobalData m_global;
    System_Config m_saved;
    bool m_had_tz = false;
    std::string m_tz;
};

}  // namespace rectest
