// The recorder's end of the link and CNetApp as two real processes over the simulated message
// device and media queue: every message id and media item both ways, and frames that are
// malformed, foreign, oversized or of a wrong data length refused without harm.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "global_data.h"
#include "ipc.h"
#include "net_app.h"
#include "sim_kv_msg.h"
#include "sim_socket.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kCallBack = 0xC0FFEE;  // first-MDT time that makes the child call every report
constexpr uint32_t kQuit = 0xDEAD;        // first-MDT time that makes the child leave its loop

std::string hex(const void* p, int n) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(p)[i]);
        s += b;
    }
    return s;
}

// The network program of the test: reports every handler call as one line on a pipe.
class CChildApp : public CNetApp {
public:
    explicit CChildApp(int out) : m_out(out) {}
    int InitInstance() override {
        int r = CNetApp::InitInstance();
        const char* model = getenv("MODEL");
        Report("model " + std::string(model ? model : "(unset)"));
        Report("ready " + std::to_string(r));
        return r;
    }
    int OnNewDrv(long t, st_DRV_FRAME_INFO* r) override {
        return Report("drv " + std::to_string(t) + " " + hex(r, DRV_FRAME_INFO_SIZE));
    }
    int OnNewGSensor(st_FRAME_INFO_V4* h, char* d) override { return Media("gsnr", h, d); }
    int OnNewGyroSensor(st_FRAME_INFO_V4* h, char* d) override { return Media("gyro", h, d); }
    int OnNewImage(st_FRAME_INFO_V4* h, char* d) override { return Media("image", h, d); }
    int OnNewEvent(long t, long long f) override {
        char b[64];
        snprintf(b, sizeof b, "event %ld %016llx", t, f);
        return Report(b);
    }
    int OnNewDrvFile(const char* p) override { return Report(std::string("drvfile ") + p); }
    int OnNewEventFile(const char* p) override { return Report(std::string("eventfile ") + p); }
    int OnChangedConfig(long t) override { return Report("changed " + std::to_string(t)); }
    int OnCmdSnapShot() override { return Report("snapshot"); }
    int OnNetEventNotify(_net_event_notify_t* n) override { return Report("notify " + hex(n, 64)); }
    int OnNetEventFile(_net_event_file_info_t* i) override {
        char b[200];
        snprintf(b, sizeof b, "netfile %s %08x %u", i->name, i->event_type, i->event_time);
        return Report(b);
    }
    int OnNewFirstMDTTime(long s) override {
        if (s == (long)kQuit) return Exit();
        if (s == (long)kCallBack) {
            OnSystemLog(IPC_LOG_NETWORK_SUCCESS, 0);
            OnUpdateConfig(nullptr, nullptr, nullptr, 1);  // nothing to send
            OnUpdateConfig(nullptr, "driver-7", nullptr, 1);
            OnAlarmOutControl(0x8003, 5);
            OnFWUpgrade("/tmp/network/work/fw.img");
            OnRemoteEvent(0x40);  // a log line only
            OnRemoteReboot();
            OnRemoteCalibration(2);
            OnRemoteMediaFormat(1);
            OnServerNotiWav(7);
            OnCurrentID(std::string(200, '5').c_str());  // cut to 127 characters
            OnShutdownMode(3);
            OnCurrentStatus(0x0000000200000001ULL);
            OnCurrentIMEI("356938035643809");
            OnCurrentMEID("A0000012345678");
            OnCurrentTemperature("61");
            OnModemInfo("12.00.004,HE910,Telit");
            return Report("called back");
        }
        return Report("first " + std::to_string(s));
    }

private:
    int Media(const char* what, st_FRAME_INFO_V4* h, char* d) {
        const uint32_t len = rec_u32(h, FRAME_OFF_LENGTH);
        return Report(std::string(what) + " " + std::to_string(rec_u32(h, FRAME_OFF_TIME)) + " " +
                      hex(d, len > 8 ? 8 : (int)len));
    }
    int Report(const std::string& line) {
        std::string l = line + "\n";
        if (write(m_out, l.data(), l.size()) < 0) _exit(4);
        return 0;
    }
    int m_out;
};

double mono() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

std::vector<uint8_t> frame_record(uint8_t media, uint32_t time, uint32_t len) {
    std::vector<uint8_t> h(FRAME_INFO_V4_SIZE, 0);
    rec_put_u32(h.data(), 0, STRUCT_ID_FRAME_INFO_V4);
    h[FRAME_OFF_TYPE] = media;
    rec_put_u32(h.data(), FRAME_OFF_LENGTH, len);
    rec_put_u32(h.data(), FRAME_OFF_TIME, time);
    return h;
}

class NetAppLink : public ::testing::Test {
protected:
    void SetUp() override {
        gbl = &m_global;
        m_global.m_register.net_service_type = 1;
        m_root.write("/proc/orva_model", "PAVON\n");
        int p[2];
        ASSERT_EQ(0, pipe(p));
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            close(p[0]);
            int r;
            {
                CChildApp app(p[1]);
                r = app.Run();
            }
            _exit(r == 0 ? 0 : 3);
        }
        close(p[1]);
        m_in = p[0];
        ASSERT_TRUE(WaitLine("ready 0"));
        // The model is exported without its line end, so that comparisons with "PAVON" hold.
        ASSERT_TRUE(WaitLine("model PAVON")) << Lines();
        m_fd = ipc_init();
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        ipc_exit();
        if (m_in >= 0) close(m_in);
        gbl = nullptr;
    }
    // Reads the child's lines until `want` has been seen. The limit only ends a run that went
    // wrong; a loaded machine with sanitizers can be slow to schedule the child.
    bool WaitLine(const std::string& want, double seconds = 30) {
        const double end = mono() + seconds;
        for (;;) {
            for (const std::string& l : m_lines)
                if (l == want) return true;
            double left = end - mono();
            if (left <= 0) return false;
            pollfd p{m_in, POLLIN, 0};
            if (poll(&p, 1, (int)(left * 1000) + 1) <= 0) return false;
            char buf[4096];
            ssize_t n = read(m_in, buf, sizeof buf);
            if (n <= 0) return false;
            m_partial.append(buf, (size_t)n);
            size_t pos;
            while ((pos = m_partial.find('\n')) != std::string::npos) {
                m_lines.push_back(m_partial.substr(0, pos));
                m_partial.erase(0, pos + 1);
            }
        }
    }
    bool Seen(const std::string& prefix) const {
        for (const std::string& l : m_lines)
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    std::string Lines() const {
        std::string s;
        for (const std::string& l : m_lines) s += l + "\n";
        return s;
    }
    void Sync(uint32_t n) {
        ASSERT_GT(ipc_send(ipc_new_first_mdt_time, &n, 4, nullptr, 0), 0);
        ASSERT_TRUE(WaitLine("first " + std::to_string(n))) << Lines();
    }
    // Waits for the child's exit; its status, or -1 when it still runs after the limit.
    int WaitExit(double seconds = 30) {
        const double end = mono() + seconds;
        for (;;) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (mono() > end) return -1;
            pollfd none{-1, 0, 0};
            poll(&none, 0, 20);
        }
    }

    TempRoot m_root;
    GlobalData m_global;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_fd = -1;
    std::string m_partial;
    std::vector<std::string> m_lines;
};

TEST_F(NetAppLink, EveryRecorderMessageAndMediaItemReachesItsHandler) {
    // Drive record, 127-byte form.
    uint8_t drv[DRV_FRAME_INFO_SIZE];
    for (int i = 0; i < DRV_FRAME_INFO_SIZE; i++) drv[i] = (uint8_t)i;
    rec_put_u32(drv, 0, STRUCT_ID_DRV_FRAME_INFO);
    uint32_t engine = 1700000000;
    ASSERT_GT(ipc_send(ipc_new_drv, &engine, 4, drv, sizeof drv), 0);

    // Extended drive packet as the recorder sends it: the whole 1344 bytes, extra kind 50.
    uint8_t ex[DRV_FRAME_INFO_EX_MAX];
    for (int i = 0; i < DRV_FRAME_INFO_EX_MAX; i++) ex[i] = (uint8_t)(0x80 + i);
    rec_put_u32(ex, 0, STRUCT_ID_DRV_FRAME_INFO_EX_V2);
    rec_put_u16(ex, 80, 50);
    rec_put_u16(ex, 82, 624);
    uint32_t engine2 = 1700000100;
    ASSERT_GT(ipc_send(ipc_new_drv, &engine2, 4, ex, sizeof ex), 0);
    // Its 127-byte form, written from the conversion table.
    uint8_t want[DRV_FRAME_INFO_SIZE] = {};
    rec_put_u32(want, 0, 0xE5EF00AA);
    want[4] = 2;
    memcpy(want + 8, ex + 8, 8);
    memcpy(want + 16, ex + 16, 2);
    memcpy(want + 18, ex + 18, 39);
    memcpy(want + 57, ex + 57, 6);
    want[117] = 1;
    want[118] = ex[71];
    memcpy(want + 119, ex + 72, 8);

    uint8_t other[DRV_FRAME_INFO_SIZE] = {};
    rec_put_u32(other, 0, 0xE5EF01AA);  // unsupported: no handler
    ASSERT_GT(ipc_send(ipc_new_drv, &engine, 4, other, sizeof other), 0);

    uint32_t ev_time = 1700000200;
    uint64_t word = 0x0000014000000040ULL;
    ASSERT_GT(ipc_send(ipc_new_event, &ev_time, 4, &word, 8), 0);
    const char drv_path[] = "/mnt/mmc0/driving/0000000001_20261214_101010.drv";
    ASSERT_GT(ipc_send(ipc_new_drv_file, drv_path, (int)strlen(drv_path), nullptr, 0), 0);  // no NUL
    const char ev_path[] = "/mnt/mmc0/media/event/20261214/10/x.mdx";
    ASSERT_GT(ipc_send(ipc_new_event_file, ev_path, (int)sizeof ev_path, nullptr, 0), 0);
    uint32_t start = 1700000300;
    ASSERT_GT(ipc_send(ipc_changed_config, &start, 4, nullptr, 0), 0);
    uint8_t notify[64];
    for (int i = 0; i < 64; i++) notify[i] = (uint8_t)(i * 3);
    ASSERT_GT(ipc_send(ipc_net_event_notify, notify, 64, nullptr, 0), 0);
    _net_event_file_info_t info;
    memset(&info, 'x', sizeof info);  // a name without its NUL is cut at 127 characters
    info.event_type = 0x440;
    info.event_time = 1700000400;
    ASSERT_GT(ipc_send(ipc_net_event_file, &info, sizeof info, nullptr, 0), 0);
    ASSERT_GT(ipc_send(ipc_command_snapshot, nullptr, 0, nullptr, 0), 0);
    Sync(1);

    // Media queue: G-sensor, gyro, picture, an audio item (no handler) and a drive record item.
    const uint8_t g[60] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto hg = frame_record(FRAME_TYPE_GSENSOR, 11, sizeof g);
    ASSERT_GE(ipc_send(ipc_new_sensor, hg.data(), (int)hg.size(), g, sizeof g), 0);
    auto hy = frame_record(FRAME_TYPE_GYRO, 12, sizeof g);
    ASSERT_GE(ipc_send(ipc_new_sensor, hy.data(), (int)hy.size(), g, sizeof g), 0);
    std::vector<uint8_t> pic(200000, 0xAB);
    auto hp = frame_record(FRAME_TYPE_VIDEO, 13, (uint32_t)pic.size());
    ASSERT_GE(ipc_send(ipc_new_image, hp.data(), (int)hp.size(), pic.data(), (int)pic.size()), 0);
    auto ha = frame_record(FRAME_TYPE_AUDIO, 14, 8);
    ASSERT_GE(ipc_send(ipc_new_image, ha.data(), (int)ha.size(), g, 8), 0);
    // A picture record that names more payload than came with it never reaches the handler.
    auto hl = frame_record(FRAME_TYPE_VIDEO, 16, 100000);
    ASSERT_GE(ipc_send(ipc_new_image, hl.data(), (int)hl.size(), g, 8), 0);
    uint32_t engine3 = 1700000500;
    ASSERT_GE(ipc_send(ipc_new_image, drv, sizeof drv, &engine3, 4), 0);
    auto hg2 = frame_record(FRAME_TYPE_GSENSOR, 15, sizeof g);  // the audio item was released
    ASSERT_GE(ipc_send(ipc_new_sensor, hg2.data(), (int)hg2.size(), g, sizeof g), 0);

    ASSERT_TRUE(WaitLine("gsnr 15 0102030405060708")) << Lines();
    EXPECT_TRUE(WaitLine("drv 1700000000 " + hex(drv, sizeof drv))) << Lines();
    EXPECT_TRUE(WaitLine("drv 1700000100 " + hex(want, sizeof want))) << Lines();
    EXPECT_TRUE(WaitLine("event 1700000200 0000014000000040")) << Lines();
    EXPECT_TRUE(WaitLine(std::string("drvfile ") + drv_path)) << Lines();
    EXPECT_TRUE(WaitLine(std::string("eventfile ") + ev_path)) << Lines();
    EXPECT_TRUE(WaitLine("changed 1700000300")) << Lines();
    EXPECT_TRUE(WaitLine("notify " + hex(notify, 64))) << Lines();
    EXPECT_TRUE(WaitLine("netfile " + std::string(127, 'x') + " 00000440 1700000400")) << Lines();
    EXPECT_TRUE(WaitLine("snapshot")) << Lines();
    EXPECT_TRUE(WaitLine("gsnr 11 0102030405060708")) << Lines();
    EXPECT_TRUE(WaitLine("gyro 12 0102030405060708")) << Lines();
    EXPECT_TRUE(WaitLine("image 13 abababababababab")) << Lines();
    EXPECT_TRUE(WaitLine("drv 1700000500 " + hex(drv, sizeof drv))) << Lines();
    EXPECT_FALSE(Seen("drv 1700000000 aa01efe5")) << "unsupported struct id reached a handler";
    EXPECT_FALSE(Seen("gsnr 14") || Seen("image 14") || Seen("gyro 14"));
    EXPECT_FALSE(Seen("image 16")) << Lines();

    // Leaves its loop on Exit and closes its channels.
    uint32_t quit = kQuit;
    ASSERT_GT(ipc_send(ipc_new_first_mdt_time, &quit, 4, nullptr, 0), 0);
    EXPECT_EQ(0, WaitExit());
}

TEST_F(NetAppLink, EveryReportReachesTheRecorder) {
    uint32_t cb = kCallBack;
    ASSERT_GT(ipc_send(ipc_new_first_mdt_time, &cb, 4, nullptr, 0), 0);
    // Read while the child sends: the device holds only a few frames per endpoint.

    struct got {
        int id;
        int log_code, mask, duration, calibration, value;
        ipc_update_config_header buf;
    };
    std::vector<got> all;
    for (int i = 0; i < 15; i++) {
        pollfd p{m_fd, POLLIN, 0};
        ASSERT_EQ(1, bsp_poll(&p, 1, 30000)) << "report " << i;
        got g;
        memset(&g, 0, sizeof g);
        g.id = RcvNetMessage(m_fd, &g.log_code, &g.buf, &g.mask, &g.duration, &g.calibration, &g.value);
        all.push_back(g);
    }
    const int ids[15] = {ipc_system_log,          ipc_update_config,       ipc_alarm_out_control,
                         ipc_fw_upgrade,          ipc_remote_reboot,       ipc_remote_calibration,
                         ipc_remote_media_format, ipc_server_noti_wav,     ipc_current_id,
                         ipc_shutdown_mode,       ipc_current_status,      ipc_current_imei,
                         ipc_current_meid,        ipc_current_temperature, ipc_modem_info};
    for (int i = 0; i < 15; i++) EXPECT_EQ(ids[i], all[i].id) << i;
    EXPECT_EQ(IPC_LOG_NETWORK_SUCCESS, all[0].log_code);
    const ipc_update_config_header& u = all[1].buf;
    EXPECT_EQ(0, u.vehicle_flag);
    EXPECT_EQ(1, u.driver_flag);
    EXPECT_EQ(0, u.setting_flag);
    EXPECT_EQ(1, u.reboot_flag);
    EXPECT_STREQ("driver-7", u.driver_id);
    EXPECT_EQ(0x8003, all[2].mask);
    EXPECT_EQ(5, all[2].duration);
    EXPECT_STREQ("/tmp/network/work/fw.img", all[3].buf.setting_path);
    EXPECT_EQ(2, all[5].calibration);
    EXPECT_EQ(1, all[6].value);
    EXPECT_EQ(7, all[7].value);
    EXPECT_EQ(std::string(127, '5'), all[8].buf.setting_path);
    int32_t mode;
    memcpy(&mode, all[9].buf.setting_path, 4);
    EXPECT_EQ(3, mode);
    uint64_t status;
    memcpy(&status, all[10].buf.setting_path, 8);
    EXPECT_EQ(0x0000000200000001ULL, status);
    EXPECT_STREQ("356938035643809", all[11].buf.setting_path);
    EXPECT_STREQ("A0000012345678", all[12].buf.setting_path);
    EXPECT_STREQ("61", all[13].buf.setting_path);
    EXPECT_STREQ("12.00.004,HE910,Telit", all[14].buf.setting_path);
    // Nothing else: the update without any text and the remote event sent nothing.
    ASSERT_TRUE(WaitLine("called back")) << Lines();
    pollfd p{m_fd, POLLIN, 0};
    EXPECT_EQ(0, bsp_poll(&p, 1, 0));
}

TEST_F(NetAppLink, BadFramesAreRefusedAndTheLoopGoesOn) {
    // Through the recorder's own sender: sound frames whose data length is wrong for the id.
    uint32_t t = 5;
    ASSERT_GT(ipc_send(ipc_new_event, &t, 4, nullptr, 0), 0);       // 4 of 12 bytes
    ASSERT_GT(ipc_send(ipc_changed_config, &t, 2, nullptr, 0), 0);  // 2 of 4
    uint8_t big[200] = {};
    ASSERT_GT(ipc_send(ipc_net_event_notify, big, 65, nullptr, 0), 0);  // 65 of 64
    std::string longpath(300, 'p');
    ASSERT_GT(ipc_send(ipc_new_event_file, longpath.c_str(), 300, nullptr, 0), 0);  // text too long
    uint8_t shortdrv[40] = {};
    rec_put_u32(shortdrv, 0, STRUCT_ID_DRV_FRAME_INFO);
    ASSERT_GT(ipc_send(ipc_new_drv, &t, 4, shortdrv, sizeof shortdrv), 0);  // record cut short
    uint8_t ex[DRV_FRAME_INFO_EX_HEAD_SIZE + 10] = {};
    rec_put_u32(ex, 0, STRUCT_ID_DRV_FRAME_INFO_EX_V2);
    rec_put_u16(ex, 82, 600);  // announces more extra bytes than came
    ASSERT_GT(ipc_send(ipc_new_drv, &t, 4, ex, sizeof ex), 0);
    // The recorder's sender refuses what could not arrive whole.
    std::vector<uint8_t> huge(5000, 1);
    EXPECT_LT(ipc_send(ipc_new_event_file, huge.data(), (int)huge.size(), nullptr, 0), 0);

    // Raw datagrams on the network program's endpoint: foreign source, length disagreeing with
    // the bytes, too short, and too long for one frame.
    int s = sim_socket_open(SOCK_DGRAM);
    ASSERT_GE(s, 0);
    char path[64];
    sim_kv_msg_endpoint_path(IPC_ENDPOINT_NETWORK, path, sizeof path);
    auto raw = [&](uint32_t src, uint32_t dst, uint32_t body, uint32_t id, size_t bytes) {
        std::vector<uint8_t> f(bytes, 0);
        if (bytes >= 4) rec_put_u32(f.data(), 0, src);
        if (bytes >= 8) rec_put_u32(f.data(), 4, dst);
        if (bytes >= 16) rec_put_u32(f.data(), 12, body);
        if (bytes >= 20) rec_put_u32(f.data(), 16, id);
        if (bytes >= 28) rec_put_u32(f.data(), 24, 77);
        return sim_socket_send_to(s, path, f.data(), f.size());
    };
    EXPECT_GT(raw(4, 2, 12, ipc_new_first_mdt_time, 28), 0);  // another endpoint posing as a peer
    EXPECT_GT(raw(1, 2, 40, ipc_new_first_mdt_time, 28), 0);  // length larger than the frame
    EXPECT_GT(raw(1, 2, 4, ipc_new_first_mdt_time, 20), 0);   // body shorter than its head
    raw(1, 2, 8000, ipc_new_first_mdt_time, 8016);            // larger than any frame
    close(s);

    // Nothing of it reached a handler, and the loop still serves the next sound frame.
    Sync(2);
    EXPECT_FALSE(Seen("event")) << Lines();
    EXPECT_FALSE(Seen("changed")) << Lines();
    EXPECT_FALSE(Seen("notify")) << Lines();
    EXPECT_FALSE(Seen("eventfile")) << Lines();
    EXPECT_FALSE(Seen("drv")) << Lines();
    EXPECT_FALSE(Seen("first 77")) << Lines();
    EXPECT_EQ(-1, WaitExit(0)) << "the network program must survive bad frames";
}

}  // namespace
