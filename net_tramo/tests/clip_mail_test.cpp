// Event clips: pictures from the recorder, an event word that selects a user, and the event mail
// that comes out, read by independent tools (Python's email package, ffprobe, xmllint).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "clip_frames_helper.h"
#include "email.h"
#include "mdt_format.h"
#include "sim_fault.h"
#include "stop_bound.h"
#include "temp_root.h"
#include "thread.h"
#include "tramo_app.h"
#include "tramo_app_fixture.h"
#include "tramo_test_util.h"

namespace {
using tramo_test::TestApp;

const char* kIni =
    "[SYSTEM_INFO]\nSD_COUNT=1\nSD_P1_INDEX=0\nVEHICLE_ID=CAR<7>\nDRIVER_ID=drv\n"
    "[TRAMO]\nNET_TRAMO_EMAIL=dev@tramo.test\nNET_TRAMO_CUSTOM1_TITLE=Fleet\nNET_TRAMO_CUSTOM1_VALUE=North\n"
    "NET_TRAMO_CUSTOM2_TITLE=Empty\n"
    // ann wants shock clips; bob wants panic clips only; cid has no address.
    "NET_TRAMO_USER0_EMAIL=ann@x.test\nNET_TRAMO_USER0_EMAIL_NOTIFY_GSENSOR=1\n"
    "NET_TRAMO_USER1_EMAIL=bob@x.test\nNET_TRAMO_USER1_EMAIL_NOTIFY_MANUAL_REC=1\n"
    "NET_TRAMO_USER2_EMAIL=cid\nNET_TRAMO_USER2_EMAIL_NOTIFY_GSENSOR=1\n";

struct Picture {
    st_FRAME_INFO_V4 rec;
    std::vector<uint8_t> data;
};

// A picture record as the recorder sends it: channel 0, its time, and a position whose longitude
// (ddmm.mmmm) tells the pictures apart.
Picture picture(uint32_t time, const std::vector<uint8_t>& data, uint8_t type, int index, int width, int height) {
    Picture p;
    memset(&p.rec, 0, sizeof p.rec);
    p.rec.dwStructId = MDT_ID_FRAME_INFO;
    p.rec.byRecordType = 1;
    p.rec.dwPayloadLength = (uint32_t)data.size();
    p.rec.dwTime = time;
    p.rec.byFrameType = type;
    p.rec.wWidth = (uint16_t)width;
    p.rec.wHeight = (uint16_t)height;
    double lat = 3730.0, lon = 12700.0 + index;  // 37.5 N, 127 E + index minutes
    int16_t speed = 90;
    memcpy(&p.rec.gps[1], &lat, 8);
    memcpy(&p.rec.gps[9], &lon, 8);
    memcpy(&p.rec.gps[17], &speed, 2);
    p.rec.sGx = 250;
    p.rec.sGy = -500;
    p.rec.sGz = 1500;
    p.data = data;
    return p;
}

class ClipTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        m_root.write("/tmp/net_config.ini", kIni);
        app.InitInstance();
        app.now = t;
        app.OnNewEvent(t, EVT_BOOT_ON);
        st_DRV_FRAME_INFO rec;
        memset(&rec, 0, sizeof rec);
        app.OnNewDrv(1699999000, &rec);
        second(EVT_IGNITION);
    }
    void TearDown() override { app.ExitInstance(); }
    // One second's event word; the clock follows.
    void second(long long word) {
        t++;
        app.now = t;
        app.OnNewEvent(t, word);
    }
    void send(Picture& p) { app.OnNewImage(&p.rec, reinterpret_cast<char*>(p.data.data())); }
    std::vector<std::string> mails() { return outbox_list(TRAMO_OUTBOX_DIR, false); }
    // The mail as a client sees it; its attachments are saved in the test's root under /parts.
    std::string view(const std::string& mail) {
        m_root.mkdirs("/parts");
        return run_command("/usr/bin/python3 " + shell_quote(tramo_test_dir() + "/mail_parts.py") + " " +
                           shell_quote(m_root.host(mail)) + " " + shell_quote(m_root.host("/parts")) + " 2>&1");
    }
    // Longitudes of the track's placemarks in document order.
    std::vector<std::string> placemarks(const std::string& kml) {
        std::vector<std::string> out;
        for (size_t at = kml.find("<Point>"); at != std::string::npos; at = kml.find("<Point>", at + 1)) {
            size_t c = kml.find("<coordinates>", at) + 13;
            out.push_back(kml.substr(c, kml.find(',', c) - c));
        }
        return out;
    }
    bool xml_valid(const std::string& logical) {
        int status = -1;
        run_command("xmllint --noout " + shell_quote(m_root.host(logical)) + " 2>&1", &status);
        return status == 0;
    }
    TempRoot m_root;
    TestApp app;
    time_t t = 1700000000;
};

TEST(ClipType, LettersInOrderOfPrecedence) {
    struct {
        long long word;
        const char* letter;
    } cases[] = {{EVT_GSENSOR | EVT_PANIC | EVT_ALARM1, "G"}, {EVT_PANIC | EVT_ALARM2, "P"}, {EVT_ALARM1, "A1"},
                 {EVT_ALARM2 | EVT_ALARM3, "A2"}, {EVT_ALARM3, "A3"}, {EVT_ALARM4, "A4"}, {EVT_IGNITION, "U"}};
    for (auto& c : cases) EXPECT_STREQ(tramo_clip_type(c.word), c.letter) << std::hex << c.word;
}

// H.264 key frames: three ring pictures oldest first, then five seconds of pictures; the mail
// carries the HTML, a playable MP4 of all of them and a valid KML track in the same order.
TEST_F(ClipTest, ShockClipFromRingAndFollowingSeconds) {
    auto frames = encode_h264_frames(160, 96, 13, 1, 1);
    ASSERT_EQ(frames.size(), 13u);
    int index = 0;
    // Seven pictures before the event: the ring keeps the latest five.
    for (int i = 0; i < 7; i++, index++) {
        Picture p = picture((uint32_t)t, frames[index].data, MDT_FRAME_H264_KEY, index, 160, 96);
        send(p);
        second(EVT_IGNITION);
    }
    // A channel-1 picture and one with a wrong record id never enter the ring.
    Picture rear = picture((uint32_t)t, frames[0].data, MDT_FRAME_H264_KEY, 99, 160, 96);
    rear.rec.byChannel = 1;
    send(rear);
    Picture bad = picture((uint32_t)t, frames[0].data, MDT_FRAME_H264_KEY, 98, 160, 96);
    bad.rec.dwStructId = 0x12345678;
    send(bad);
    second(EVT_IGNITION | EVT_GSENSOR);
    second(EVT_IGNITION);  // the shock's second closes: the previous word holds it
    EXPECT_FALSE(app.ClipInProgress());
    Picture start = picture((uint32_t)t, frames[index].data, MDT_FRAME_H264_KEY, index, 160, 96);
    index++;
    time_t clip_time = t;
    send(start);
    ASSERT_TRUE(app.ClipInProgress());
    EXPECT_STREQ(app.EventRcpt(), "ann@x.test");  // bob asks for panic clips, cid has no address
    // The starting picture went through the ring: its last five (pictures 3..7) open the clip;
    // pictures 8..12 follow, the one five seconds after the start completes it.
    for (int s = 1; s <= 5; s++, index++) {
        EXPECT_TRUE(app.ClipInProgress()) << s;
        Picture p = picture((uint32_t)(clip_time + s), frames[index].data, MDT_FRAME_H264_KEY, index, 160, 96);
        int before = app.calls->triggers;
        send(p);
        EXPECT_EQ(app.calls->triggers, before + (s == 5 ? 1 : 0)) << s;
    }
    // The word still selects ann: the completing picture starts the next clip at once, without
    // earlier pictures (the ring was emptied).
    EXPECT_TRUE(app.ClipInProgress());
    ASSERT_EQ(mails().size(), 1u);
    std::string v = view(mails()[0]);
    EXPECT_NE(v.find("to=ann@x.test\n"), std::string::npos) << v;
    EXPECT_NE(v.find("subject=ID > CAR<7> > G > 2023/11/14-22:13:30\n"), std::string::npos) << v;
    EXPECT_NE(v.find("Vehicle ID: CAR&lt;7&gt;<br />\\nDriver ID: drv<br />\\nFleet: North<br />\\nType: G<br/>"),
              std::string::npos)
        << v;
    EXPECT_EQ(v.find("Empty:"), std::string::npos);
    EXPECT_NE(v.find("<a href='cid:CAR&lt;7&gt;_20231114_221330.kml'>Location:</a> "
                     "<a href='https://maps.google.com/maps?z=15&t=m&q=37.500000+127.116667'>"
                     "90 KPH - X=0.2g,Y=-0.5g,Z=0.5g</a><br/>"),
              std::string::npos)
        << v;
    EXPECT_NE(v.find("<a href='mailto:dev@tramo.test?subject=R_>_2023/11/14-22:13:25_>_0000'>Ok</a>"),
              std::string::npos);
    EXPECT_NE(v.find("attachment name=CAR<7>_20231114_221330.mp4 type=video/mp4 cid= size="), std::string::npos) << v;
    EXPECT_NE(v.find("attachment name=CAR<7>_20231114_221330.kml type=application/vnd.google-earth.kml+xml "
                     "cid=CAR<7>_20231114_221330.kml"),
              std::string::npos)
        << v;
    EXPECT_NE(v.find("defects=0"), std::string::npos) << v;

    st_PROBE probe;
    ASSERT_TRUE(ffprobe_file(m_root.host("/parts/CAR<7>_20231114_221330.mp4"), &probe));
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.width, 160);
    EXPECT_EQ(probe.height, 96);
    EXPECT_EQ(probe.frames, 10);  // 5 from the ring (the start among them), 5 after
    int errors = 0;
    EXPECT_EQ(decode_file(m_root.host("/parts/CAR<7>_20231114_221330.mp4"), &errors), 10);
    EXPECT_EQ(errors, 0);

    ASSERT_TRUE(xml_valid("/parts/CAR<7>_20231114_221330.kml"));
    std::vector<std::string> expect;
    for (int i = 3; i <= 12; i++) {
        char lon[32];
        snprintf(lon, sizeof lon, "%.6f", 127.0 + i / 60.0);
        expect.push_back(lon);
    }
    EXPECT_EQ(placemarks(m_root.read("/parts/CAR<7>_20231114_221330.kml")), expect);

    // The event log line for the daily report: the clip's time, type, the boundary's unique text,
    // speed and G as measured.
    std::string log = m_root.read(TRAMO_EVENT_LOG);
    std::string boundary = m_root.read(mails()[0]);
    size_t b = boundary.find("boundary=\"----") + 14;
    EXPECT_EQ(log, "C\t2023/11/14\t22:13:30\tG\t" + boundary.substr(b, 32) + "\t90\t250\t-500\t1500\n");
}

// The recorder's picture stream for this service is JPEG: the clip is a playable MP4 of them.
// Ignition off while collecting mails the clip at once with what it has.
TEST_F(ClipTest, JpegPicturesAndIgnitionOffFinishesAtOnce) {
    m_root.mkdirs("/jpeg");
    int status = -1;
    run_command("ffmpeg -v error -f lavfi -i testsrc=size=96x64:rate=1 -frames:v 3 -q:v 5 " +
                    shell_quote(m_root.host("/jpeg") + "/p%d.jpg") + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    second(EVT_IGNITION | EVT_GSENSOR);
    second(EVT_IGNITION);
    for (int i = 0; i < 3; i++) {
        std::string j = m_root.read("/jpeg/p" + std::to_string(i + 1) + ".jpg");
        Picture p = picture((uint32_t)t, std::vector<uint8_t>(j.begin(), j.end()), MDT_FRAME_JPEG, i, 96, 64);
        send(p);
    }
    EXPECT_TRUE(app.ClipInProgress());
    second(0);
    second(0);  // ignition gone: the clip is mailed now
    EXPECT_FALSE(app.ClipInProgress());
    ASSERT_EQ(mails().size(), 1u);
    std::string v = view(mails()[0]);
    st_PROBE probe;
    ASSERT_TRUE(ffprobe_file(m_root.host("/parts/CAR<7>_20231114_221323.mp4"), &probe)) << v;
    EXPECT_EQ(probe.codec, "mjpeg");
    EXPECT_EQ(probe.width, 96);
    EXPECT_EQ(probe.frames, 3);
    EXPECT_TRUE(xml_valid("/parts/CAR<7>_20231114_221323.kml"));
    // Pictures after ignition off are ignored.
    Picture late = picture((uint32_t)t, {0xFF, 0xD8, 0xFF, 0xD9}, MDT_FRAME_JPEG, 0, 96, 64);
    send(late);
    EXPECT_FALSE(app.ClipInProgress());
}

// Pictures come once a second: a picture that comes only after the shock's second was closed
// still starts the clip; one that comes two seconds late does not.
TEST_F(ClipTest, PictureAfterTheShockSecondStillStartsTheClip) {
    for (int late : {1, 2}) {
        second(EVT_IGNITION | EVT_GSENSOR);
        second(EVT_IGNITION);  // the shock's second is the previous one: no picture came
        for (int i = 0; i < late; i++) second(EVT_IGNITION);
        Picture p = picture((uint32_t)t, {0xFF, 0xD8, 0xFF, 0xD9}, MDT_FRAME_JPEG, 0, 96, 64);
        send(p);
        EXPECT_EQ(app.ClipInProgress(), late == 1) << late;
        app.OnImage(nullptr, nullptr);
        second(EVT_IGNITION);
        send(p);  // a picture in every second from here: no word is carried on
        second(EVT_IGNITION);
    }
}

// The clock set back (or standing still) while a clip collects: the clip still ends soon, with
// a handful of pictures, rather than collecting every picture until the clock is back.
TEST_F(ClipTest, ClipEndsWhenTheClockStepsBackOrStandsStill) {
    struct {
        const char* name;
        long step;  // seconds from one picture to the next after the third
        long jump;  // the clock's jump at the third picture
    } cases[] = {{"stepped back", 1, -600}, {"standing still", 0, 0}};
    for (const auto& c : cases) {
        second(EVT_IGNITION | EVT_GSENSOR);
        second(EVT_IGNITION);
        Picture p = picture((uint32_t)t, {0xFF, 0xD8, 0xFF, 0xD9}, MDT_FRAME_JPEG, 0, 96, 64);
        const size_t before = mails().size();
        send(p);  // opens the clip at t
        ASSERT_TRUE(app.ClipInProgress()) << c.name;
        long when = t + 1;
        for (int i = 0; i < 2; i++, when++) {
            p.rec.dwTime = (uint32_t)when;
            app.OnImage(&p.rec, reinterpret_cast<char*>(p.data.data()));
        }
        if (c.step == 0) when = t;  // the clock stands at the clip's start
        when += c.jump;
        int after = 0;
        for (; after < 40 && app.ClipInProgress(); after++, when += c.step) {
            p.rec.dwTime = (uint32_t)when;
            app.OnImage(&p.rec, reinterpret_cast<char*>(p.data.data()));
        }
        EXPECT_FALSE(app.ClipInProgress()) << c.name;
        EXPECT_LE(after, 15) << c.name;
        EXPECT_LE(app.clip_frames(), 15) << c.name;
        EXPECT_EQ(mails().size(), before + 1) << c.name;
        second(EVT_IGNITION);
    }
}

// A clip without any picture (finished before the first one came) still mails: an empty MP4
// part and a track without placemarks. A word that selects nobody starts no clip.
TEST_F(ClipTest, ClipWithoutPicturesAndWordsThatSelectNobody) {
    // ann's shock flag decides a shock word, even when the panic bit is set too; bob (panic only)
    // is then not chosen.
    EXPECT_EQ(app.OnEvent(t, EVT_GSENSOR | EVT_PANIC, 0, 0, 0, 0, 0, 1000), 0);
    EXPECT_STREQ(app.EventRcpt(), "ann@x.test");
    EXPECT_EQ(app.OnImage(nullptr, nullptr), 1);
    ASSERT_EQ(mails().size(), 1u);
    std::string v = view(mails()[0]);
    EXPECT_NE(v.find("type=video/mp4 cid= size=0\n"), std::string::npos) << v;
    EXPECT_NE(v.find("subject=ID > CAR<7> > G > "), std::string::npos) << v;
    std::string kml = m_root.read("/parts/CAR<7>_20231114_221321.kml");
    EXPECT_TRUE(xml_valid("/parts/CAR<7>_20231114_221321.kml"));
    EXPECT_TRUE(placemarks(kml).empty());
    EXPECT_EQ(app.OnImage(nullptr, nullptr), 0);  // nothing in progress any more

    for (long long word : {EVT_IGNITION, EVT_SPEED_OVER | EVT_ALARM1}) {
        app.OnEvent(t, word, 0, 0, 0, 0, 0, 0);
        EXPECT_FALSE(app.ClipInProgress()) << word;
    }
    EXPECT_EQ(mails().size(), 1u);
}

// The mail file cannot be made: the clip is dropped with a log line, and the next event makes
// a new clip.
TEST_F(ClipTest, OutboxMissingDropsTheClip) {
    run_command("rm -rf " + shell_quote(m_root.host(TRAMO_OUTBOX_DIR)));
    app.OnEvent(t, EVT_PANIC, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(app.ClipInProgress());
    EXPECT_EQ(app.OnImage(nullptr, nullptr), 1);
    EXPECT_FALSE(app.ClipInProgress());
    EXPECT_FALSE(m_root.exists(TRAMO_EVENT_LOG));
    m_root.mkdirs(TRAMO_OUTBOX_DIR);
    app.OnEvent(t, EVT_PANIC, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(app.OnImage(nullptr, nullptr), 1);
    EXPECT_EQ(mails().size(), 1u);
}
// The stop while a clip collects, on a card whose every write and sync takes 2 s: the mail is
// written by a writer the stop leaves once its bound is over, so the stop ends in time with no
// mail queued half-written; the writer queues it whole once the card answers.
TEST_F(ClipTest, TheStopEndsWithinItsBoundOnASlowCard) {
    app.OnEvent(t, EVT_PANIC, 0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(app.ClipInProgress());
    sim_fault_reset();
    sim_fault_stall_writes("/mnt/mmc0/tmp/", 2000);
    const long long begun = thread_monotonic_ms();
    app.ExitInstance();
    EXPECT_LT(thread_monotonic_ms() - begun, NET_STOP_BOUND_MS + 500);
    EXPECT_TRUE(mails().empty());
    EXPECT_EQ(1, net_bounded_reclaim());
    sim_fault_clear_path_faults();
    for (int i = 0; i < 1000 && net_bounded_reclaim() > 0; ++i) usleep(10000);
    ASSERT_EQ(0, net_bounded_reclaim());
    sim_fault_disable();
    ASSERT_EQ(1u, mails().size());
    const std::string mail = m_root.read(mails()[0]);
    EXPECT_NE(std::string::npos, mail.find("video/mp4")) << mail;
    EXPECT_EQ(".tramo--\r\n\r\n", mail.substr(mail.size() - 12)) << mail;
}

// A clip mail of some hundred kilobytes (ten 480x270 pictures) and a card whose every write and
// sync takes 300 ms: the stop puts the whole mail on the card within its bound, in a few calls.
TEST_F(ClipTest, TheStopQueuesALargeClipMailWholeOnASlowCard) {
    m_root.mkdirs("/jpeg");
    int status = -1;
    run_command("ffmpeg -v error -f lavfi -i testsrc=size=480x270:rate=1 -frames:v 10 -q:v 2 " +
                    shell_quote(m_root.host("/jpeg") + "/p%d.jpg") + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    second(EVT_IGNITION | EVT_GSENSOR);
    second(EVT_IGNITION);
    size_t pictures = 0;
    for (int i = 0; i < 10; i++) {
        std::string j = m_root.read("/jpeg/p" + std::to_string(i + 1) + ".jpg");
        pictures += j.size();
        Picture p =
            picture((uint32_t)t, std::vector<uint8_t>(j.begin(), j.end()), MDT_FRAME_JPEG, i, 480, 270);
        send(p);
    }
    ASSERT_TRUE(app.ClipInProgress());
    ASSERT_GT(pictures, 100u * 1024);
    sim_fault_reset();
    sim_fault_stall_writes("/mnt/mmc0/tmp/", 300);
    app.ExitInstance();
    const size_t queued = mails().size();
    const int left = net_bounded_reclaim();
    // A writer left by the stop is let finish before the test ends.
    sim_fault_clear_path_faults();
    for (int i = 0; i < 1000 && net_bounded_reclaim() > 0; ++i) usleep(10000);
    sim_fault_disable();
    EXPECT_EQ(0, left);
    ASSERT_EQ(1u, queued);
    const std::string mail = m_root.read(mails()[0]);
    EXPECT_GT(mail.size(), pictures);
    EXPECT_EQ(".tramo--\r\n\r\n", mail.substr(mail.size() - 12));
    view(mails()[0]);
    st_PROBE probe;
    ASSERT_TRUE(ffprobe_file(m_root.host("/parts/CAR<7>_20231114_221323.mp4"), &probe));
    EXPECT_EQ(probe.frames, 10);
    EXPECT_TRUE(m_root.exists(TRAMO_EVENT_LOG));
}
}  // namespace
