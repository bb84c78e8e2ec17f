// Requests on a running protocol thread whose port is a script: a report callback that waits,
// a reply dispatched while a requester posts, the link stopped while it starts, and the lines of
// a port that keeps failing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dr_log.h"
#include "micom.h"
#include "micom_fake_port.h"
#include "micom_protocol.h"
#include "recorder_fixture.h"
#include "test_text.h"

namespace {
using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::vector<uint8_t> bytes_of(uint8_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b(4 + data.size());
    b[0] = 0x5D, b[1] = (uint8_t)data.size(), b[2] = 0xAA, b[3] = type;
    for (size_t i = 0; i < data.size(); i++) b[4 + i] = data[i];
    return b;
}

// The protocol object on its own thread, reading from a queue the test fills. `on_write` sees
// every whole request frame written and may queue the answer; `on_data_read` runs before a
// data-field read returns.
class CScriptedPort : public CMicomProtocol {
public:
    std::function<void(const std::vector<uint8_t>&)> on_write;
    std::function<void()> on_data_read;

    // The bytes arrive `after_ms` from now (nothing queued after them arrives earlier).
    void Queue(const std::vector<uint8_t>& b, int after_ms = 0) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_in.insert(m_in.end(), b.begin(), b.end());
        Clock::time_point due = Clock::now() + std::chrono::milliseconds(after_ms);
        if (due > m_due) m_due = due;
    }
    // True while a requester's command waits to be taken by the protocol thread.
    bool CommandPosted() {
        CAutoLock hold(&m_lock);
        return m_command == MICOM_CMD_SEND;
    }

protected:
    int PortRead(uint8_t* buffer, int size) override {
        if (m_rxState == 1 && on_data_read) on_data_read();
        std::unique_lock<std::mutex> l(m_mutex);
        if (m_in.empty() || Clock::now() < m_due) {
            l.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the line's read wait
            return 0;
        }
        int n = 0;
        while (n < size && !m_in.empty()) {
            buffer[n++] = m_in.front();
            m_in.pop_front();
        }
        return n;
    }
    int PortWrite(const uint8_t* data, int length) override {
        m_out.insert(m_out.end(), data, data + length);
        if (m_out.size() >= 4 && m_out.size() >= 4u + m_out[1]) {
            std::vector<uint8_t> frame = m_out;
            m_out.clear();
            if (on_write) on_write(frame);
        }
        return length;
    }
    void PortFlush() override {}

private:
    std::mutex m_mutex;
    std::deque<uint8_t> m_in;
    std::vector<uint8_t> m_out;
    Clock::time_point m_due{};
};

std::mutex g_m;  // the lock a report's callback takes (the event lock of the recorder)
int report_takes_m(uint8_t, uint32_t) {
    std::lock_guard<std::mutex> l(g_m);
    return 0;
}

class MicomRequestTest : public RecorderTest {
protected:
    void TearDown() override {
        if (m_port) {
            m_port->Stop();
            m_port->CleanUp();
            delete m_port;
        }
        RecorderTest::TearDown();
    }
    void Start(const MicomProtocolCallbacks& cb) {
        m_port = new CScriptedPort();
        m_port->SetCallBack(&cb);
        ASSERT_EQ(0, m_port->Prepare());
        ASSERT_EQ(0, m_port->Play());
    }
    CScriptedPort* m_port = nullptr;
};

TEST_F(MicomRequestTest, RequestEndsWhileAReportCallbackWaitsOnTheRequester) {
    MicomProtocolCallbacks cb = {report_takes_m, nullptr, nullptr, nullptr};
    Start(cb);
    m_port->on_write = [this](const std::vector<uint8_t>& f) {
        if (f[3] != MC_SET_ALARM_OUT) return;
        m_port->Queue(bytes_of(MC_CAR_SIGNAL, {0, 0, 1, 0}));  // a report first, then the reply
        m_port->Queue(bytes_of(MC_ACK, {MC_SET_ALARM_OUT, 0, 0, 0}));
    };
    std::unique_lock<std::mutex> held(g_m);
    auto call = std::async(std::launch::async, [this] { return m_port->SetAlarmOut(1, 1); });
    // The request gives up after about 1 s; the wait here is generous for a loaded machine.
    bool done = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    held.unlock();  // lets a stuck protocol thread go, so the test can end either way
    ASSERT_TRUE(done) << "the request waited for the protocol thread for ever";
    EXPECT_EQ(-1, call.get()) << "the reply never came in time: the request failed";
    // once the callback can go on, the link works again
    EXPECT_EQ(0, m_port->SetAlarmOut(1, 0));
}

TEST_F(MicomRequestTest, ReplyWithNothingPendingDoesNotBlockARequesterPosting) {
    std::mutex mu;
    std::condition_variable cv;
    bool latched = false;
    MicomProtocolCallbacks cb = {nullptr, nullptr, nullptr, nullptr};
    Start(cb);
    m_port->on_write = [this](const std::vector<uint8_t>& f) {
        m_port->Queue(bytes_of(MC_ACK, {f[3], 0, 0, 0}));
    };
    m_port->on_data_read = [&] {
        {
            std::lock_guard<std::mutex> l(mu);
            if (latched) return;
            latched = true;
        }
        cv.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    m_port->Queue(bytes_of(MC_ACK, {MC_SET_STATUS, 0, 0, 0}));  // an ACK nobody waits for
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return latched; }));
    }
    Clock::time_point t0 = Clock::now();
    auto call = std::async(std::launch::async, [this] { return m_port->RequestShutdown(); });
    ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(5)));
    // Held behind the stray reply, the hand-over would be withdrawn at its bound and the request
    // fail: the result tells that, so the time's margin can be one only a hang reaches.
    EXPECT_EQ(0, call.get()) << "the request was answered";
    EXPECT_LT(elapsed_ms(t0), MICOM_SEND_BOUND_MS + 10000);
}

// The protocol thread is busy with a report for longer than the reply time-out after a request
// was posted, then the reply comes 100 ms after the transmission: a healthy reply within its own
// time-out. The link's times are tripled (reply time-out about 0.9 s, hand-over bound 2.7 s) and
// the thread held 1.5 s: a time-out counted from the post would fire, and a busy host still has
// 1.2 s before the hand-over's bound.
constexpr int kHeldScale = 300, kHeldMs = 1500;
CScriptedPort* g_busy_port = nullptr;
std::atomic<bool> g_in_report{false};
int report_holds_the_thread(uint8_t, uint32_t) {
    g_in_report.store(true);
    for (int i = 0; i < 60000 && !g_busy_port->CommandPosted(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
    return 0;
}

TEST_F(MicomRequestTest, SlowHandOverLeavesTheReplyItsOwnTime) {
    g_in_report.store(false);
    MicomProtocolCallbacks cb = {report_holds_the_thread, nullptr, nullptr, nullptr};
    Start(cb);
    m_port->SetTimeScale(kHeldScale);
    g_busy_port = m_port;
    m_port->on_write = [this](const std::vector<uint8_t>& f) {
        if (f[3] == MC_SET_ALARM_OUT) m_port->Queue(bytes_of(MC_ACK, {MC_SET_ALARM_OUT, 0, 0, 0}), 100);
    };
    m_port->Queue(bytes_of(MC_CAR_SIGNAL, {0, 0, 1, 0}));
    for (int i = 0; i < 60000 && !g_in_report.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g_in_report.load());
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(0, m_port->SetAlarmOut(1, 1)) << "the reply came 100 ms after the transmission";
    EXPECT_GE(elapsed_ms(t0), kHeldMs) << "the hand-over was held past the reply time-out";
}

// ---- the link's stop --------------------------------------------------------------------------

class MicomStopTest : public RecorderTest {
protected:
    void TearDown() override {
        GetGlobalStatus()->SetThreadQuit(1);
        StopMicomThread();
        RecorderTest::TearDown();
    }
};

TEST_F(MicomStopTest, StopReturnsWhateverTheQuitFlag) {
    for (int quit : {0, 1}) {
        SCOPED_TRACE(quit);
        GetGlobalStatus()->SetThreadQuit(quit);
        MICOMEnv env = {0};
        ASSERT_EQ(0, StartMicomThread(&env));  // no peer: the port never opens
        auto stop = std::make_shared<std::promise<void>>();
        std::future<void> stopped = stop->get_future();
        std::thread([stop] {
            StopMicomThread();
            stop->set_value();
        }).detach();
        ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(2)))
            << "the stop waited for the protocol thread's own power-off-inhibit request";
        EXPECT_EQ(nullptr, McProtocol.load());
    }
}

// The link stopped while the record thread is inside a request (its output command held in the
// hand-over): the handle is withdrawn at once, the stop waits (bounded) for the caller, and the
// object is freed only after the caller left; one that never leaves keeps it. A free under the
// caller shows under ASan and TSan.
TEST_F(MicomStopTest, StopWaitsForACallerInsideARequest) {
    for (bool leaves : {true, false}) {
        SCOPED_TRACE(leaves ? "the caller leaves" : "the caller stays past the bound");
        std::promise<void> entered, go;
        std::shared_future<void> release = go.get_future().share();
        std::future<void> in_request = entered.get_future();
        CScriptedPort* port = new CScriptedPort();
        MicomProtocolCallbacks cb = {nullptr, nullptr, nullptr, nullptr};
        port->SetCallBack(&cb);
        bool first = true;
        port->on_write = [&](const std::vector<uint8_t>& f) {
            if (f[3] != MC_SET_ALARM_OUT) return;
            if (first) {
                first = false;
                entered.set_value();
                release.wait();
            }
            port->Queue(bytes_of(MC_ACK, {MC_SET_ALARM_OUT, 0, 0, 0}));
        };
        ASSERT_EQ(0, port->Prepare());
        ASSERT_EQ(0, port->Play());
        McProtocol.store(port);
        std::future<int> inside = std::async(std::launch::async, [] { return AlarmOutMicom(0, 1); });
        ASSERT_EQ(std::future_status::ready, in_request.wait_for(std::chrono::seconds(60)));
        Clock::time_point t0 = Clock::now();
        std::future<int> stop = std::async(std::launch::async, [] { return StopMicomThread(); });
        bool withdrawn = false;
        for (int i = 0; i < 60000 && !(withdrawn = McProtocol.load() == nullptr); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Only once withdrawn can a later caller be asked: before, it would wait behind the first.
        int later = withdrawn ? AlarmOutMicom(1, 1) : -1;
        bool waited = stop.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
        if (leaves) go.set_value();
        bool stopped = stop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!leaves) go.set_value();
        // The caller ends either way (its reply may have timed out behind the held hand-over).
        EXPECT_EQ(std::future_status::ready, inside.wait_for(std::chrono::seconds(5)));
        ASSERT_TRUE(stopped) << "the stop waited without a bound";
        EXPECT_TRUE(withdrawn) << "the handle was left to callers while the link stopped";
        EXPECT_EQ(0, later) << "a caller after the stop began finds no link";
        EXPECT_TRUE(waited) << "the stop freed the object under the caller inside";
        if (leaves) {
            EXPECT_EQ(0, stop.get());
        } else {
            EXPECT_EQ(-1, stop.get()) << "left running: the object is kept";
            EXPECT_GE(elapsed_ms(t0), MICOM_SEND_BOUND_MS + MICOM_REPLY_MIN_MS);
            MicomStop(port);
        }
    }
}

// ---- repeating failures -------------------------------------------------------------------------

long long g_fake_ms = 0;
long long fake_now() {
    return g_fake_ms;
}

TEST(MicomRepeat, FailingPortAndMissingHandleLogAHandfulOfLinesAMinute) {
    g_fake_ms = 1000000;
    CLogRepeat::SetClockForTest(fake_now);
    // A port that fails every read: one receive pass per 100 ms for 60 s.
    CMicomScriptedLine line;
    line.SetVerbosity(0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 600; i++) {
        line.Arrive({}, true);
        line.ReceivePass();
        line.ReceivePass();
        g_fake_ms += 100;
    }
    std::string out = testing::internal::GetCapturedStdout();
    int lines = count_of(out, "<< Read Error");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 3) << out.substr(0, 2000);
    // A link that never started: asked once a second. A call with a live handle first ends a run
    // of null-handle calls an earlier case left open (its line would be counted, not said).
    MicomGetFd(static_cast<CMicomProtocol*>(&line));
    CLogCapture log;
    for (int i = 0; i < 60; i++) {
        EXPECT_EQ(-1, MicomGetFd(nullptr));
        g_fake_ms += 1000;
    }
    int null_lines = count_of(log.Text(), "Micom Handle is NULL");
    EXPECT_GE(null_lines, 1);
    EXPECT_LE(null_lines, 3) << log.Text();
    CLogRepeat::SetClockForTest(nullptr);
}

TEST(MicomRepeat, HiddenChecksumReadFailureLeavesThePortFailuresFirstLine) {
    g_fake_ms = 5000000;
    CLogRepeat::SetClockForTest(fake_now);
    CMicomScriptedLine line;
    line.SetVerbosity(0);
    line.SetChecksumMode(1);
    testing::internal::CaptureStdout();
    line.Arrive(bytes_of(MC_ACK, {MC_SET_STATUS, 0, 0, 0}));  // a frame whose checksum read fails
    line.Arrive({}, true);
    for (int i = 0; i < 4; i++) line.ReceivePass();
    line.Arrive({}, true);  // then the port fails at a frame's start: its line is shown
    for (int i = 0; i < 2; i++) line.ReceivePass();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, count_of(out, "<< Read Error")) << out;
    CLogRepeat::SetClockForTest(nullptr);
}
}  // namespace
