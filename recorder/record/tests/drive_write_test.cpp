// Driving-data files: the layouts by model and kind (expected bytes laid out by hand), the hourly
// roll-over, names and sequence numbers, the close request, message 9, refusals and write
// failures, the memory governor, and a power cut at every write of a short run.
#include "drive_write.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "card_write_fail.h"
#include "delete_thread.h"
#include "dbg.h"
#include "dr_log.h"
#include "drv_stream.h"
#include "file_utils.h"
#include "global_data.h"
#include "ipc.h"
#include "model.h"
#include "power_cut_sweep.h"
#include "record_ctrl.h"
#include "record_queue.h"
#include "sim_card.h"
#include "system_config.h"
#include "temp_root.h"
#include "test_waits.h"
#include "thread_table.h"
#include "test_text.h"

namespace {

constexpr uint32_t T0 = 1700000000;      // 2023-11-14 22:13:20 UTC
constexpr uint32_t T_1359 = 1700056798;  // 2023-11-15 13:59:58 UTC
constexpr uint32_t ENGINE_ON = 1699999000;
const uint8_t MAC[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

// A packet of second `sec` laid out from the packet table (head, 100 + 100 samples, context).
Bytes packet_bytes(uint32_t sec) {
    Bytes b(1344, 0);
    put32(b, 0, 0xE5EF02AA);
    put8(b, 4, 2);
    put32(b, 8, sec);
    put16(b, 16, 4);
    for (int i = 0; i < 39; ++i) put8(b, 18 + i, (uint8_t)(0x40 + i));
    put16(b, 57, 0x0102);
    put16(b, 63, 0x0304);
    put8(b, 69, 100);
    put8(b, 70, 100);
    put16(b, 72, 88);
    put16(b, 80, 51);
    put16(b, 82, 1248);
    for (int j = 0; j < 100; ++j) {
        put_triple(b, 96 + 6 * j, g_sample(sec, j));
        put_triple(b, 696 + 6 * j, gyro_sample(sec, j));
    }
    for (int j = 0; j < 2; ++j) {
        put_triple(b, 1296 + 6 * j, g_sample(sec, j - 2));
        put_triple(b, 1308 + 6 * j, g_sample(sec, 100 + j));
        put_triple(b, 1320 + 6 * j, gyro_sample(sec, j - 2));
        put_triple(b, 1332 + 6 * j, gyro_sample(sec, 100 + j));
    }
    return b;
}
st_DRV_FRAME_INFO_PACKET_A2 packet(uint32_t sec) {
    st_DRV_FRAME_INFO_PACKET_A2 p;
    const Bytes b = packet_bytes(sec);
    memcpy(&p, b.data(), sizeof p);
    return p;
}

// How the file records a second.
struct RecordForm {
    int kind;
    int step;  // 0: whole blocks
    bool gyro;
    bool frames;  // START and END FRAME
};

Bytes head_with(uint32_t sec, int kind, int size) {
    Bytes h = packet_bytes(sec);
    h.resize(96);
    put16(h, 80, (uint16_t)kind);
    put16(h, 82, (uint16_t)size);
    return h;
}
void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}
Bytes triples(uint32_t sec, Triple (*f)(uint32_t, int), int from, int count, int step) {
    Bytes b(6 * count);
    for (int i = 0; i < count; ++i) put_triple(b, 6 * i, f(sec, from + i * step));
    return b;
}
Bytes record_bytes(uint32_t sec, const RecordForm& f) {
    Bytes body;
    if (f.kind == 51) {
        const Bytes p = packet_bytes(sec);
        body.assign(p.begin() + 96, p.end());
    } else if (f.step == 0) {
        append(body, triples(sec, g_sample, 0, 100, 1));
        if (f.gyro) append(body, triples(sec, gyro_sample, 0, 100, 1));
    } else {
        append(body, triples(sec, g_sample, 0, 100 / f.step, f.step));
        if (f.gyro) append(body, triples(sec, gyro_sample, 0, 100 / f.step, f.step));
    }
    Bytes r = head_with(sec, f.kind, (int)body.size());
    append(r, body);
    return r;
}
Bytes headers_bytes(uint32_t first, const RecordForm& f) {
    Bytes b(36 + 143, 0);
    put32(b, 0, 0xE4EF00AA);
    put8(b, 4, 2);
    put32(b, 8, first);
    put_bytes(b, 22, "drv", 3);
    put32(b, 36, 0xE6EF00AA);
    put8(b, 40, 2);
    put_bytes(b, 44, MAC, 6);
    for (int i = 0; i < 60; ++i) put8(b, 50 + i, (uint8_t)(i % 2 ? 0 : 'V' + i / 2 % 3));
    for (int i = 0; i < 60; ++i) put8(b, 110 + i, (uint8_t)(i % 2 ? 0 : 'd' + i / 2 % 5));
    put8(b, 170, 1);
    put32(b, 171, ENGINE_ON);
    if (f.frames) {
        append(b, head_with(first, 5, 24));
        append(b, triples(first, g_sample, -2, 2, 1));
        append(b, triples(first, gyro_sample, -2, 2, 1));
    }
    return b;
}
Bytes file_bytes(const std::vector<uint32_t>& secs, const RecordForm& f) {
    Bytes b = headers_bytes(secs.front(), f);
    for (uint32_t s : secs) append(b, record_bytes(s, f));
    if (f.frames) {
        append(b, head_with(secs.back(), 6, 24));
        append(b, triples(secs.back(), g_sample, 100, 2, 1));
        append(b, triples(secs.back(), gyro_sample, 100, 2, 1));
    }
    return b;
}

class DriveWrite : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        gbl = &m_global;
        m_saved = SYS;
        SYS.usr_cfg.record_channel[0].normal_fps = 10;
        SYS.usr_cfg.driving_write_overwrite = 0;
        SYS.usr_cfg.sd_driving_extra_data_type = 2;
        CGlobalSystem* s = GetGlobalSystem();
        s->SetValidSD(1);
        s->SetSD_P1_idx(0);
        s->SetRecordStatus(1);
        s->SetMacAddressEx(MAC);
        unsigned char id[60] = {};
        for (int i = 0; i < 60; i += 2) id[i] = (unsigned char)('V' + i / 2 % 3);
        s->SetVehicleID(id);
        for (int i = 0; i < 60; i += 2) id[i] = (unsigned char)('d' + i / 2 % 5);
        s->SetDriverID(id);
        s->SetDrvFileSeqNum(5);
        m_global.m_register.drv_packet_msg = (int32_t)ENGINE_ON;
        m_root.mkdirs("/mnt/mmc0");
        m_root.write("/dev/mmcblk0", "");  // the card is in its slot: its write failures count
        m_root.write("/dev/mmcblk1", "");
        model_ctx_set_type(MODEL_PAVON);
        drive_write_reset_state();
        drive_ctrl_Set_request_close_time(0);
        drive_ctrl_Set_deque_normal_enable(1);
    }
    void TearDown() override {
        close_driving_file();
        drive_write_reset_state();
        ipc_exit();
        if (m_peer >= 0) bsp_close(m_peer);
        cleanup_record_queue();
        sim_fault_disable();
        // The memory snapshot is the process's: later tests start from an idle kernel.
        m_root.write("/proc/meminfo",
                     "MemTotal: 100000 kB\nMemFree: 50000 kB\nDirty: 0 kB\nWriteback: 0 kB\n");
        monitor_meminfo();
        SYS = m_saved;
        gbl = nullptr;
    }
    std::vector<std::string> DrvFiles() {
        std::vector<std::string> names;
        file_list_dir("/mnt/mmc0/driving", &names);
        for (std::string& n : names) n = n.substr(n.rfind('/') + 1);
        std::sort(names.begin(), names.end());
        return names;
    }
    Bytes Read(const std::string& name) {
        const std::string s = m_root.read("/mnt/mmc0/driving/" + name);
        return Bytes(s.begin(), s.end());
    }
    void WriteAll(const std::vector<uint32_t>& secs) {
        for (uint32_t s : secs) {
            const st_DRV_FRAME_INFO_PACKET_A2 p = packet(s);
            ASSERT_EQ(1, driving_write(&p)) << s;
        }
    }
    void OpenPeer(int service) {
        m_global.m_register.net_service_type = service;
        m_peer = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
        ASSERT_GE(m_peer, 0);
        ASSERT_EQ(0, bsp_ioctl(m_peer, 0xC0044400UL, reinterpret_cast<void*>(static_cast<intptr_t>(1))));
        ASSERT_GE(ipc_init(), 0);
    }
    Bytes ReadPeer() {
        pollfd p{m_peer, POLLIN, 0};
        if (bsp_poll(&p, 1, 0) != 1) return {};
        Bytes b(4096);
        ssize_t n = bsp_read(m_peer, b.data(), b.size());
        b.resize(n > 0 ? n : 0);
        return b;
    }

    TempRoot m_root;
    GlobalData m_global;
    System_Config m_saved;
    int m_peer = -1;
};

TEST_F(DriveWrite, LayoutByModelAndKind) {
    struct Case {
        int model;
        int setting;  // SD_DRIVING_EXTRA_DATA_TYPE (MW4200T only)
        RecordForm form;
        size_t record_length;
    };
    const Case cases[] = {
        {MODEL_PAVON, 0, {2, 0, true, true}, 1296},
        {MODEL_CORVIN_S, 0, {2, 0, true, true}, 1296},
        {MODEL_KL6100, 0, {2, 0, true, false}, 1296},
        {MODEL_MW4200D, 0, {2, 0, true, false}, 1296},
        {MODEL_RZ5, 0, {2, 0, true, false}, 1296},
        {MODEL_MW4200T, 1, {1, 0, false, false}, 696},
        {MODEL_MW4200T, 2, {2, 0, true, false}, 1296},
        {MODEL_MW4200T, 7, {7, 5, false, false}, 216},
        {MODEL_MW4200T, 8, {8, 10, false, false}, 156},
        {MODEL_MW4200T, 9, {9, 20, false, false}, 126},
        {MODEL_MW4200T, 10, {10, 5, true, false}, 336},
        {MODEL_MW4200T, 11, {11, 10, true, false}, 216},
        {MODEL_MW4200T, 12, {12, 20, true, false}, 156},
        // No reduced record is defined for these: the whole packet is kept.
        {MODEL_ZN3300, 0, {51, 0, false, false}, 1344},
        {MODEL_RZ6, 0, {51, 0, false, false}, 1344},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + "/" + std::to_string(c.setting));
        model_ctx_set_type(c.model);
        SYS.usr_cfg.sd_driving_extra_data_type = c.setting;
        file_remove_tree("/mnt/mmc0/driving");
        GetGlobalSystem()->SetDrvFileSeqNum(5);
        unsigned long long size0;
        GetGlobalSystem()->GetDRVFileInfo_SD(&size0, nullptr);
        WriteAll({T0, T0 + 1});
        close_driving_file();
        ASSERT_EQ(std::vector<std::string>{"0000000005_20231114_221320.drv"}, DrvFiles());
        const Bytes got = Read("0000000005_20231114_221320.drv");
        const Bytes want = file_bytes({T0, T0 + 1}, c.form);
        EXPECT_EQ(179 + (c.form.frames ? 240 : 0) + 2 * c.record_length, want.size());
        EXPECT_EQ(-1, first_diff(want, got)) << got.size();
        unsigned long long size;
        GetGlobalSystem()->GetDRVFileInfo_SD(&size, nullptr);
        EXPECT_EQ(want.size(), size - size0);
        EXPECT_EQ(6u, GetGlobalSystem()->GetDrvFileSeqNum());
    }
}

TEST_F(DriveWrite, HourlyRollOverNamesEachFileAfterItsFirstSecond) {
    const RecordForm pavon = {2, 0, true, true};
    WriteAll({T_1359, T_1359 + 1, T_1359 + 2, T_1359 + 3});
    close_driving_file();
    const std::vector<std::string> want = {"0000000005_20231115_135958.drv",
                                           "0000000006_20231115_140000.drv"};
    ASSERT_EQ(want, DrvFiles());
    EXPECT_EQ(-1, first_diff(file_bytes({T_1359, T_1359 + 1}, pavon), Read(want[0])));
    EXPECT_EQ(-1, first_diff(file_bytes({T_1359 + 2, T_1359 + 3}, pavon), Read(want[1])));
    int count = 0;
    GetGlobalSystem()->GetDRVFileInfo_SD(nullptr, &count);
    EXPECT_EQ(2, count);
}

TEST_F(DriveWrite, SequenceNumberWrapsToOneInsteadOfStoppingDrivingFiles) {
    GetGlobalSystem()->SetDrvFileSeqNum(9999999998ULL);
    CLogCapture log;
    WriteAll({T_1359, T_1359 + 2, T_1359 + 3602});  // three hours, three files
    close_driving_file();
    // 9,999,999,999 is the first number refused: the next file starts again at 1.
    const std::vector<std::string> want = {"0000000001_20231115_140000.drv", "0000000002_20231115_150000.drv",
                                           "9999999998_20231115_135958.drv"};
    EXPECT_EQ(want, DrvFiles());
    EXPECT_TRUE(log.Contains("Over MAX Driver File Sequence[SD] !!!!: 9999999999[9999999999]"));
    EXPECT_EQ(3u, GetGlobalSystem()->GetDrvFileSeqNum());
}

TEST_F(DriveWrite, CloseRequestHoldsThePacketUntilDequeuingResumes) {
    ASSERT_EQ(0, init_record_queue());
    for (uint32_t s = T0; s < T0 + 4; ++s) {
        const st_DRV_FRAME_INFO_PACKET_A2 p = packet(s);
        enque_driving(&p);
    }
    drive_ctrl_Set_request_close_time((int)T0 + 2);
    _CORE_QUEUE* q = rec_sensor_queue(REC_Q_DRIVING);
    for (int i = 0; i < 3; ++i) deque_driving();
    EXPECT_FALSE(drive_file_is_open());
    EXPECT_EQ(0, drive_ctrl_Get_deque_normal_enable());
    EXPECT_EQ(2, core_queue_count(q));  // T0 + 2 stays queued
    ASSERT_EQ(std::vector<std::string>{"0000000005_20231114_221320.drv"}, DrvFiles());

    drive_ctrl_Set_request_close_time(0);
    drive_ctrl_Set_deque_normal_enable(1);
    deque_driving();
    deque_driving();
    close_driving_file();
    EXPECT_EQ(0, core_queue_count(q));
    const RecordForm pavon = {2, 0, true, true};
    EXPECT_EQ(-1, first_diff(file_bytes({T0, T0 + 1}, pavon), Read("0000000005_20231114_221320.drv")));
    EXPECT_EQ(-1, first_diff(file_bytes({T0 + 2, T0 + 3}, pavon), Read("0000000006_20231114_221322.drv")));
}

TEST_F(DriveWrite, MessageNineAnnouncesTheClosedFileOnServiceTypeFourOnly) {
    for (int service : {4, 1}) {
        SCOPED_TRACE(service);
        OpenPeer(service);
        file_remove_tree("/mnt/mmc0/driving");
        GetGlobalSystem()->SetDrvFileSeqNum(5);
        WriteAll({T0});
        close_driving_file();
        const Bytes f = ReadPeer();
        if (service == 4) {
            const std::string path = "/mnt/mmc0/driving/0000000005_20231114_221320.drv";
            ASSERT_EQ(16 + 8 + path.size(), f.size());
            EXPECT_EQ(9u, f[16] | f[17] << 8 | f[18] << 16 | (uint32_t)f[19] << 24);
            EXPECT_EQ(path, std::string(f.begin() + 24, f.end()));  // logical path, no NUL
        } else {
            EXPECT_TRUE(f.empty());
        }
        ipc_exit();
        bsp_close(m_peer);
        m_peer = -1;
    }
}

TEST_F(DriveWrite, RefusalsAndFilesThatCannotBeMade) {
    struct Case {
        const char* what;
        void (*setup)(GlobalData*);
        int result;
        bool file;
    };
    const Case cases[] = {
        {"no valid card", [](GlobalData* g) { g->m_system.SetValidSD(0); }, 3, false},
        {"recording off", [](GlobalData* g) { g->m_system.SetRecordStatus(0); }, 3, false},
        {"card format running", [](GlobalData* g) { g->m_register.sys_status = SYS_STATUS_FORMAT; }, 0,
         false},
        {"driving space full", [](GlobalData* g) { g->m_register.drv_data_full = 1; }, 0, false},
        {"driving space full, overwrite on",
         [](GlobalData* g) {
             g->m_register.drv_data_full = 1;
             SYS.usr_cfg.driving_write_overwrite = 1;
         },
         1, true},
        // No file can be made: the packet is dropped, and that is no card failure by itself.
        {"unknown card index", [](GlobalData* g) { g->m_system.SetSD_P1_idx(2); }, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file_remove_tree("/mnt/mmc0/driving");
        m_global.m_system.SetValidSD(1);
        m_global.m_system.SetRecordStatus(1);
        m_global.m_system.SetSD_P1_idx(0);
        m_global.m_register.sys_status = 0;
        m_global.m_register.drv_data_full = 0;
        SYS.usr_cfg.driving_write_overwrite = 0;
        c.setup(&m_global);
        const st_DRV_FRAME_INFO_PACKET_A2 p = packet(T0);
        EXPECT_EQ(c.result, driving_write(&p));
        EXPECT_EQ(c.file, drive_file_is_open() == 1);
        EXPECT_EQ(c.file, !DrvFiles().empty());
        EXPECT_EQ(0, GetGlobalSystem()->GetSDWriteFail(0));
        EXPECT_EQ(0, GetGlobalSystem()->GetSDWriteFail(1));
        m_global.m_system.SetValidSD(1);
        close_driving_file();
    }
}

// While no driving file can be made (ten packets a second for half a minute), the try and the
// dropped packet are logged as a repeating failure: one line each, then one line when a file is
// made again, with the count.
TEST_F(DriveWrite, PacketsDroppedForLackOfAFileAreLoggedOnceAMinute) {
    CLogCapture log;
    m_global.m_system.SetSD_P1_idx(2);  // no file can be made
    for (uint32_t s = T0; s < T0 + 30; ++s)
        for (int i = 0; i < 10; ++i) {
            const st_DRV_FRAME_INFO_PACKET_A2 p = packet(s);
            ASSERT_EQ(1, driving_write(&p));
        }
    EXPECT_EQ(1, count_of(log.Text(), "because (g_rec_fdr_sd < 0)"));
    EXPECT_EQ(1, count_of(log.Text(), "no driving file: packet of"));
    m_global.m_system.SetSD_P1_idx(0);
    const st_DRV_FRAME_INFO_PACKET_A2 p = packet(T0 + 30);
    ASSERT_EQ(1, driving_write(&p));
    EXPECT_EQ(1, drive_file_is_open());
    EXPECT_TRUE(log.Contains("driving file made again (ended after 300 times"));
}

TEST_F(DriveWrite, FailedWriteIsCountedAndTheFileEndsAtItsLastWholeRecord) {
    model_ctx_set_type(MODEL_KL6100);
    const RecordForm kl = {2, 0, true, false};
    WriteAll({T0});
    sim_fault_fail_writes("/mnt/mmc0/driving/", EIO, 1);
    WriteAll({T0 + 1});
    EXPECT_EQ(1, GetGlobalSystem()->GetSDWriteFail(0));
    EXPECT_FALSE(drive_file_is_open());
    WriteAll({T0 + 2});  // a new file
    close_driving_file();
    const std::vector<std::string> want = {"0000000005_20231114_221320.drv",
                                           "0000000006_20231114_221322.drv"};
    ASSERT_EQ(want, DrvFiles());
    EXPECT_EQ(-1, first_diff(file_bytes({T0}, kl), Read(want[0])));
    EXPECT_EQ(-1, first_diff(file_bytes({T0 + 2}, kl), Read(want[1])));
}

TEST_F(DriveWrite, HeaderWriteFailureRemovesTheFile) {
    sim_fault_fail_writes("/mnt/mmc0/driving/", EIO, 1);
    const st_DRV_FRAME_INFO_PACKET_A2 p = packet(T0);
    EXPECT_EQ(6, create_driving_file(&p));
    EXPECT_FALSE(drive_file_is_open());
    EXPECT_TRUE(DrvFiles().empty());
    EXPECT_EQ(1, GetGlobalSystem()->GetSDWriteFail(0));
    EXPECT_EQ(5u, GetGlobalSystem()->GetDrvFileSeqNum());
}

// Creations that fail take back the file count and size they added: retries do not inflate
// the totals the housekeeping trims by.
TEST_F(DriveWrite, FailedCreationsLeaveTheDrivingTotalsAsTheyWere) {
    WriteAll({T0});
    close_driving_file();
    unsigned long long size = 0, size_after = 0;
    int count = 0, count_after = 0;
    GetGlobalSystem()->GetDRVFileInfo_SD(&size, &count);
    ASSERT_EQ(1, count);
    sim_fault_fail_writes("/mnt/mmc0/driving/", EIO, -1);
    const st_DRV_FRAME_INFO_PACKET_A2 p = packet(T0 + 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(6, create_driving_file(&p));
    sim_fault_clear_path_faults();
    GetGlobalSystem()->GetDRVFileInfo_SD(&size_after, &count_after);
    EXPECT_EQ(count, count_after);
    EXPECT_EQ(size, size_after);
}

// At quit the writer thread closes the open file and leaves the shutdown as every thread does.
TEST_F(DriveWrite, ThreadClosesTheFileAtQuit) {
    WriteAll({T0, T0 + 1});
    ASSERT_TRUE(drive_file_is_open());
    CGlobalStatus* st = GetGlobalStatus();
    st->SetThreadQuit(1);
    st->SetShutdown(31);
    pthread_t th;
    ASSERT_EQ(0, pthread_create(&th, nullptr, DrivingWriteThread, nullptr));
    pthread_join(th, nullptr);
    EXPECT_FALSE(drive_file_is_open());
    EXPECT_EQ(0u, st->GetThreadB(THREAD_ID_DRIVE_WRITE));
    EXPECT_EQ(0u, st->GetShutdownThreadB(THREAD_ID_DRIVE_WRITE));
    EXPECT_EQ(0u, GetGlobalSystem()->GetSDAccessThread() & (1u << THREAD_ID_DRIVE_WRITE));
    // The thread starts with no last packet, so a file opened before it ran ends without an
    // END FRAME; its records are all there.
    Bytes want = file_bytes({T0, T0 + 1}, {2, 0, true, true});
    want.resize(want.size() - 120);
    EXPECT_EQ(-1, first_diff(want, Read("0000000005_20231114_221320.drv")));
}

TEST_F(DriveWrite, GovernorHoldsWritesWhileTooMuchDataIsUnwritten) {
    const st_DRV_GOVERNOR_LIMITS l = {3000, 1500, 800, 3000, 1500, 800};
    st_DRV_GOVERNOR g = {};
    const struct {
        int dirty, writeback;
        long long ms;
        int write, state;
    } steps[] = {
        {100, 100, 0, 1, 0},    {1600, 100, 100, 0, 1},   // above the record maximum: wait
        {700, 700, 1000, 0, 1}, {700, 900, 2200, 0, 1},   // hold time or write-back not yet
        {700, 700, 2200, 1, 2}, {1600, 100, 3000, 1, 2},  // resumed, kept on for 2 s
        {100, 100, 4300, 1, 0}, {3500, 0, 4400, 0, 1},    // above the limit: wait at once
        {0, 0, 5000, 0, 1},     {0, 0, 6400, 1, 2},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.write, drv_governor_step(&g, &l, s.dirty, s.writeback, s.ms)) << s.ms;
        EXPECT_EQ(s.state, g.state) << s.ms;
    }
}

// Minimums of 0 cannot be undercut: the wait still ends once nothing is left unwritten.
// Held above the always-limit, the wait line comes once a second, with the memory dump.
TEST_F(DriveWrite, GovernorWithMinimumsOfZeroAndItsAlwaysLine) {
    const st_DRV_GOVERNOR_LIMITS zero = {3000, 1500, 0, 3000, 1500, 0};
    st_DRV_GOVERNOR g = {};
    EXPECT_EQ(0, drv_governor_step(&g, &zero, 1600, 0, 0));
    EXPECT_EQ(0, drv_governor_step(&g, &zero, 0, 0, 1000)) << "2 s hold";
    EXPECT_EQ(1, drv_governor_step(&g, &zero, 0, 0, 2500));

    const st_DRV_GOVERNOR_LIMITS l = {3000, 1500, 800, 3000, 1500, 800};
    g = {};
    CLogCapture log;
    for (long long ms = 0; ms <= 2500; ms += 100) EXPECT_EQ(0, drv_governor_step(&g, &l, 3500, 0, ms));
    int lines = 0;
    const std::string text = log.Text();
    for (size_t at = text.find("drv record wait[always]"); at != std::string::npos;
         at = text.find("drv record wait[always]", at + 1))
        ++lines;
    EXPECT_EQ(3, lines) << "at 0, 1 and 2 s";
    EXPECT_TRUE(log.Contains("WriteBack:")) << "the memory dump";
}

// While the governor waits the snapshot is refreshed once a second, not on every 1 ms pass: each
// refresh writes a system-log line while Dirty is above 1000 kB.
TEST_F(DriveWrite, GovernorWaitLogsTheMemoryOnceASecond) {
    SYS.usr_cfg.record_control = 1;
    SYS.usr_cfg.sd_driving_enable = 1;
    m_global.m_status.SetSystemInit(1);
    m_root.write(
        "/proc/meminfo",
        "MemTotal: 100000 kB\nMemFree: 50000 kB\nInactive: 10000 kB\nDirty: 1600 kB\nWriteback: 0 kB\n");
    monitor_meminfo();
    const st_DRV_GOVERNOR_LIMITS l = throttle_limits_from_settings();
    st_DRV_GOVERNOR g = {};
    CLogCapture log;
    for (long long ms = 0; ms <= 2500; ++ms) drive_write_pass(&g, &l, 1000000 + ms);
    EXPECT_EQ(1, g.state);
    const int lines = count_of(log.Text(), "Dirty:1600 kB");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 3);
}

// A limit of 0 or 1 ("no limit" meant) must not hold driving writes for good: with Dirty or
// Writeback held anywhere below the wait's minimum for 5 s, a packet is written every second.
TEST_F(DriveWrite, GovernorLimitsOfZeroOrOneKeepWriting) {
    model_ctx_set_type(MODEL_KL6100);
    SYS.usr_cfg.record_control = 1;
    SYS.usr_cfg.sd_driving_enable = 1;
    SYS.usr_cfg.dbg_dev_dirty_record_max = 1500;
    SYS.usr_cfg.dbg_dev_dirty_record_min = 800;
    SYS.usr_cfg.dbg_dev_writeback_record_max = 1500;
    SYS.usr_cfg.dbg_dev_writeback_record_min = 800;
    m_global.m_status.SetSystemInit(1);
    ASSERT_EQ(0, init_record_queue());
    _CORE_QUEUE* q = rec_sensor_queue(REC_Q_DRIVING);
    uint32_t sec = T0;
    for (int limit : {0, 1})
        for (bool writeback : {false, true})
            for (int value : {1, 400, 799}) {
                SCOPED_TRACE(std::to_string(limit) + (writeback ? " writeback " : " dirty ") +
                             std::to_string(value));
                SYS.usr_cfg.dbg_dev_dirty_limit = writeback ? 3000 : limit;
                SYS.usr_cfg.dbg_dev_writeback_limit = writeback ? limit : 3000;
                m_root.write("/proc/meminfo",
                             "MemTotal: 100000 kB\nMemFree: 50000 kB\nInactive: 10000 kB\nDirty: " +
                                 std::to_string(writeback ? 0 : value) +
                                 " kB\nWriteback: " + std::to_string(writeback ? value : 0) + " kB\n");
                monitor_meminfo();
                const st_DRV_GOVERNOR_LIMITS l = throttle_limits_from_settings();
                st_DRV_GOVERNOR g = {};
                for (int i = 0; i < 5; ++i, ++sec) {
                    const st_DRV_FRAME_INFO_PACKET_A2 p = packet(sec);
                    enque_driving(&p);
                    drive_write_pass(&g, &l, 1000LL * sec);
                    EXPECT_EQ(0, core_queue_count(q)) << i;
                }
            }
    close_driving_file();
    EXPECT_EQ(0, GetGlobalSystem()->GetSDWriteFail(0));
}

// A driving file whose sync fails at its close (the hour's roll-over here) may not be on the
// card whole: one card failure, and the network program is not told of it (service 4).
TEST_F(DriveWrite, FailedSyncAtCloseIsCountedAndTheFileNotAnnounced) {
    model_ctx_set_type(MODEL_KL6100);
    OpenPeer(4);
    WriteAll({T_1359, T_1359 + 1});
    sim_fault_fail_writes("/mnt/mmc0/driving/", EIO, 1);  // the close's sync is the next change
    CLogCapture log;
    WriteAll({T_1359 + 2});
    EXPECT_TRUE(log.Contains("cannot sync /mnt/mmc0/driving/0000000005_20231115_135958.drv"));
    EXPECT_EQ(1, GetGlobalSystem()->GetSDWriteFail(0));
    EXPECT_TRUE(ReadPeer().empty()) << "no message 9";
    EXPECT_TRUE(drive_file_is_open()) << "the next hour's file";
    EXPECT_EQ(0, close_driving_file());
    const Bytes f = ReadPeer();
    const std::string path = "/mnt/mmc0/driving/0000000006_20231115_140000.drv";
    ASSERT_EQ(16 + 8 + path.size(), f.size());
    EXPECT_EQ(path, std::string(f.begin() + 24, f.end()));
    EXPECT_EQ(1, GetGlobalSystem()->GetSDWriteFail(0));
}

// 1 when a writer asked the overwrite for an early pass since the last call.
int delete_pass_asked() {
    stDeleteTimer t;
    t.since_pass = 49;  // an asked pass may run 5 s after the last one
    return delete_timer_tick(&t, 0) != 0 ? 1 : 0;
}

// A failure at the close of the hour's file goes to the card the file was written on, even once
// the driving role moved to the other card; a full card is no card failure (the overwrite is
// asked for room at once instead), nor is one "no room" from a card with room (it counts only
// when it goes on), and a card pulled from its slot is not counted.
TEST_F(DriveWrite, CloseFailureGoesToTheFilesCardAndOnlyCardErrorsCount) {
    struct Row {
        const char* name;
        int err;
        bool roles_moved;
        bool pulled;
        int counted0, counted1, asked;
        uint64_t free_mb;  // card 0's free space as the close fails
    } rows[] = {
        {"card error", EIO, false, false, 1, 0, 0, 2000},
        {"card error after the roles moved", EIO, true, false, 1, 0, 0, 2000},
        {"card full", ENOSPC, false, false, 0, 0, 1, 20},
        {"quota", EDQUOT, true, false, 0, 0, 1, 20},
        {"no room said once, room left", ENOSPC, false, false, 0, 0, 0, 2000},
        {"card pulled", EIO, false, true, 0, 0, 0, 2000},
    };
    m_root.mkdirs("/mnt/mmc1");
    uint32_t t = T_1359 - 3600;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CGlobalSystem* s = GetGlobalSystem();
        s->SetSD_P1_idx(0);
        ASSERT_EQ(0, sim_card_insert_with_free(0, st_SIM_CARD(), r.free_mb * 1024));
        sd_write_fail_reset();
        delete_pass_asked();
        const int before0 = s->GetSDWriteFail(0), before1 = s->GetSDWriteFail(1);
        WriteAll({t, t + 1});  // a file on card 0
        ASSERT_TRUE(drive_file_is_open());
        if (r.roles_moved) s->SetSD_P1_idx(1);
        if (r.pulled) unlink(m_root.host("/dev/mmcblk0").c_str());
        sim_fault_fail_writes("/mnt/mmc0/driving/", r.err, 1);  // the close's sync is the next change
        EXPECT_EQ(-1, close_driving_file());
        sim_fault_clear_path_faults();
        EXPECT_EQ(r.counted0, s->GetSDWriteFail(0) - before0);
        EXPECT_EQ(r.counted1, s->GetSDWriteFail(1) - before1);
        EXPECT_EQ(r.asked, delete_pass_asked());
        t += 3600;
    }
}

// A power cut at every write of a run across an hour: every closed file is whole and the open
// one reads, record by record, up to its last whole record (each byte as written or, where a
// sector did not reach the card, zero).
TEST_F(DriveWrite, PowerCutLeavesClosedFilesWholeAndTheOpenOneReadable) {
    const RecordForm pavon = {2, 0, true, true};
    const std::vector<uint32_t> secs = {T_1359 - 1, T_1359, T_1359 + 1, T_1359 + 2, T_1359 + 3, T_1359 + 4};
    auto prepare = [&] {
        drive_write_reset_state();
        file_remove_tree("/mnt/mmc0/driving");
        GetGlobalSystem()->SetDrvFileSeqNum(1);
        m_global.m_system.AddSDWriteFail(-m_global.m_system.GetSDWriteFail(0), 0);
    };
    auto run = [&] {
        for (uint32_t s : secs) {
            const st_DRV_FRAME_INFO_PACKET_A2 p = packet(s);
            driving_write(&p);
        }
        close_driving_file();
    };
    auto check = [&](uint64_t k) {
        drive_write_reset_state();  // the program is gone; nothing is closed any more
        const std::vector<std::string> names = DrvFiles();
        ASSERT_LE(names.size(), 2u) << k;
        const std::vector<std::vector<uint32_t>> per_file = {{secs[0], secs[1], secs[2]},
                                                             {secs[3], secs[4], secs[5]}};
        for (size_t i = 0; i < names.size(); ++i) {
            const Bytes got = Read(names[i]);
            const Bytes want = file_bytes(per_file[i], pavon);
            if (i + 1 < names.size()) {
                EXPECT_EQ(-1, first_diff(want, got)) << "closed file " << names[i] << " cut " << k;
                continue;
            }
            // The open (or last) file: its headers are synced before any record is written, so
            // a file cut while they were written holds no record (and readers skip it).
            const size_t head = 179 + 120;
            if (got.size() <= head || got[0] != 0xAA || got[1] != 0x00 || got[2] != 0xEF || got[3] != 0xE4) {
                ASSERT_LE(got.size(), head) << names[i] << " cut " << k;
                for (size_t j = 0; j < got.size(); ++j)
                    ASSERT_TRUE(got[j] == want[j] || got[j] == 0)
                        << names[i] << " byte " << j << " cut " << k;
                continue;
            }
            EXPECT_EQ(Bytes(want.begin(), want.begin() + head), Bytes(got.begin(), got.begin() + head)) << k;
            size_t at = head;
            while (got.size() - at >= 96) {
                const uint32_t id =
                    got[at] | got[at + 1] << 8 | got[at + 2] << 16 | (uint32_t)got[at + 3] << 24;
                const size_t len = 96 + (got[at + 82] | got[at + 83] << 8);
                if (id != 0xE5EF02AA || got.size() - at < len) break;
                ASSERT_LE(at + len, want.size()) << k;
                for (size_t j = at; j < at + len; ++j)
                    ASSERT_TRUE(got[j] == want[j] || got[j] == 0)
                        << names[i] << " byte " << j << " cut " << k;
                at += len;
            }
        }
    };
    const uint64_t points = sweep_power_cuts(prepare, run, check);
    EXPECT_GT(points, 10u);
}

// The valid-card flag drops while a new file's first header write is held by a slow card: the
// writes after it are refused by the writer itself (ENODEV of its own making), which is no
// failure of the card and is never counted.
TEST_F(DriveWrite, WriteRefusedAfterTheCardTurnedInvalidIsNotCounted) {
    sim_fault_reset();
    sim_fault_stall_writes("/mnt/mmc0/driving/", 600000);
    const st_DRV_FRAME_INFO_PACKET_A2 p = packet(T0);
    std::thread writer([&p] { driving_write(&p); });
    // Past the writer's checks: its first write on the card is under way.
    ASSERT_TRUE(wait_until([] { return sim_fault_write_count() > 0; }));
    GetGlobalSystem()->SetValidSD(0);
    sim_fault_clear_path_faults();
    writer.join();
    EXPECT_EQ(0, GetGlobalSystem()->GetSDWriteFail(0));
    EXPECT_FALSE(drive_file_is_open());
    EXPECT_TRUE(DrvFiles().empty()) << "a file without its headers is removed";
}

}  // namespace
