#include "sys_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "log_fixture.h"
#include "log_records.h"
#include "sd_card.h"
#include "sim_card.h"

namespace logtest {
namespace {

const char* kSys = "/mnt/mmc0/log/system.log";
const char* kErr = "/mnt/mmc0/log/error.log";

SYSTEM_LOG plain(uint32_t type, uint32_t time = 0) {
    SYSTEM_LOG r;
    memset(&r, 0, sizeof(r));
    r.type = type;
    r.time = time;
    return r;
}

int write_sys(uint32_t type, uint32_t time = 0) {
    SYSTEM_LOG r = plain(type, time);
    return WriteLog(&r, LOG_DEVICE_SD);
}

// The file's first and only record is a card error of CARD (1 or 2).
void expect_card_error_record(const std::string& written, int card) {
    ASSERT_EQ(64u, header_of(written).offset);
    const SYSTEM_LOG r = record_at(written, 64);
    int32_t v[3];
    memcpy(v, r.data, sizeof v);
    EXPECT_EQ(LOG_TYPE_ERROR, r.type);
    EXPECT_EQ(LOG_ERR_SD, v[0]);
    EXPECT_EQ(card, v[1]);
}

// The file is whole: its size, a header that checks, and an intact newest record.
void expect_sound_file(const std::string& file) {
    ASSERT_EQ(static_cast<size_t>(LOG_FILE_SIZE), file.size());
    const SYSTEM_LOG_HEADER h = header_of(file);
    EXPECT_EQ(LOG_HEADER_MAGIC, h.magic);
    EXPECT_EQ(crc62(&h), h.crc);
    EXPECT_EQ(0u, h.offset % LOG_SLOT_SIZE);
    EXPECT_LE(h.offset, static_cast<uint32_t>(LOG_LAST_SLOT));
    if (h.offset != 0) {
        const SYSTEM_LOG r = record_at(file, h.offset);
        EXPECT_EQ(LOG_RECORD_MAGIC, r.magic);
        EXPECT_EQ(crc62(&r), r.crc);
    }
}

using SysLog = LogFixture;

TEST_F(SysLog, NewFilesHaveTheGoldenHeaderAndZeroSlots) {
    EXPECT_EQ(-1, CreateLogFile(LOG_DEVICE_SD));  // the write path makes the folder first
    m_root.mkdirs("/mnt/mmc0/log");
    ASSERT_EQ(1, CreateLogFile(LOG_DEVICE_SD));
    ASSERT_EQ(1, CreateErrorLogFile(LOG_DEVICE_SD));
    const std::string sys = system_log(), err = error_log();
    ASSERT_EQ(64064u, sys.size());
    ASSERT_EQ(64064u, err.size());
    EXPECT_EQ(
        "fefefefe000000000000000000000200000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000009d39",
        hex(sys.substr(0, 64)));
    EXPECT_EQ(
        "fefefefe000000000000000000000200000100000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000a60f",
        hex(err.substr(0, 64)));
    EXPECT_EQ(std::string(64000, '\0'), sys.substr(64));
    // A zero slot never passes the record check.
    SYSTEM_LOG zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_NE(0, CheckLogOffset(&zero));

    EXPECT_EQ(-1, CreateLogFile(LOG_DEVICE_HDD));
    EXPECT_EQ(-1, CreateLogFile(7));
}

TEST_F(SysLog, FirstRecordGoldenBytesThenIndexesFollowSlots) {
    ASSERT_EQ(1, write_sys(2));
    std::string f = system_log();
    EXPECT_EQ(
        "fefefefe400000000000000000000200000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000e188",
        hex(f.substr(0, 64)));
    EXPECT_EQ(
        "4b434343000000000200000000000065000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000c55a",
        hex(f.substr(64, 64)));

    // A time set by the caller is kept; the next records take the next slots and indexes.
    ASSERT_EQ(1, write_sys(4, 1234567));
    ASSERT_EQ(1, write_sys(5));
    f = system_log();
    EXPECT_EQ(192u, header_of(f).offset);
    EXPECT_EQ(1u, record_at(f, 128).index);
    EXPECT_EQ(1234567u, record_at(f, 128).time);
    EXPECT_EQ(2u, record_at(f, 192).index);
    EXPECT_EQ(5u, record_at(f, 192).type);
    expect_sound_file(f);
}

TEST_F(SysLog, RingWrapsAtTheLastSlotAndIndexWrapsAfter65535) {
    struct Case {
        const char* name;
        uint32_t newest;  // header offset before the write
        uint32_t index;   // index of the newest record
        uint32_t want_offset;
        uint32_t want_index;
    };
    const Case cases[] = {
        {"last slot wraps to the first", 64000, 999, 64, 1000},
        {"one before the last", 63936, 998, 64000, 999},
        {"index wraps", 640, 65535, 704, 0},
        {"both wrap", 64000, 65535, 64, 0},
    };
    m_root.mkdirs("/mnt/mmc0/log");
    for (const Case& c : cases) {
        std::string slots(LOG_SLOT_COUNT * LOG_SLOT_SIZE, '\0');
        put_slot(&slots, c.newest, sealed_record(c.index, 4));
        put_file(kSys, c.newest, slots);
        CLogCapture cap;
        ASSERT_EQ(1, write_sys(5)) << c.name;
        const std::string f = system_log();
        EXPECT_EQ(c.want_offset, header_of(f).offset) << c.name;
        const SYSTEM_LOG r = record_at(f, c.want_offset);
        EXPECT_EQ(c.want_index, r.index) << c.name;
        EXPECT_EQ(5u, r.type) << c.name;
        if (c.want_offset == 64) {
            EXPECT_TRUE(cap.Contains("is over MAX SIZE[64064]")) << c.name;
        }
        if (c.want_index == 0) {
            EXPECT_TRUE(cap.Contains("MAX log index[65536] !, set log index 0")) << c.name;
        }
        expect_sound_file(f);
    }
}

TEST_F(SysLog, RecordsBeforeReadyAreBufferedUpToTwentyThenFlushedInOrder) {
    GetGlobalRegister()->log_ready = 0;
    for (int i = 0; i < LOG_TEMP_MAX; ++i) EXPECT_EQ(-1, write_sys(i + 1, i == 3 ? 777 : 0));
    {
        CLogCapture cap;
        EXPECT_EQ(-1, write_sys(21));
        EXPECT_TRUE(cap.Contains("error : system log list full"));
    }
    // Error records: buffered apart, and always stamped with the current time.
    EXPECT_EQ(0, WriteErrorLogEx(LOG_ERR_SD, 1, 2));
    EXPECT_FALSE(m_root.exists(kSys));

    m_root.write(UPGRADE_LOG_PATH, std::string(64, 'x'));
    log_init();
    EXPECT_EQ(1, GetGlobalRegister()->log_ready.load());
    EXPECT_FALSE(m_root.exists(UPGRADE_LOG_PATH));

    const std::string f = system_log();
    expect_sound_file(f);
    EXPECT_EQ(64u + 19 * 64, header_of(f).offset);
    for (int i = 0; i < LOG_TEMP_MAX; ++i) {
        const SYSTEM_LOG r = record_at(f, 64 + i * 64);
        EXPECT_EQ(static_cast<uint32_t>(i), r.index);
        EXPECT_EQ(static_cast<uint32_t>(i + 1), r.type);
        EXPECT_EQ(i == 3 ? 777u : static_cast<uint32_t>(kNow), r.time);
    }
    const std::string e = error_log();
    expect_sound_file(e);
    EXPECT_EQ(64u, header_of(e).offset);
    const SYSTEM_LOG er = record_at(e, 64);
    EXPECT_EQ(static_cast<uint32_t>(LOG_TYPE_ERROR), er.type);
    EXPECT_EQ(static_cast<uint32_t>(kNow), er.time);

    // Later calls do nothing more.
    log_init();
    EXPECT_EQ(f, system_log());
}

// error.log's buffer holds 20 records of its own: the 21st is dropped, and every buffered one
// carries the time it was buffered, even when the caller gave another.
TEST_F(SysLog, TwentyFirstBufferedErrorRecordIsDropped) {
    GetGlobalRegister()->log_ready = 0;
    for (int i = 0; i < LOG_TEMP_MAX; ++i) {
        SYSTEM_LOG r = plain(LOG_TYPE_ERROR, 777);
        const uint32_t code = 100 + i;
        memcpy(r.data, &code, sizeof(code));
        EXPECT_EQ(-1, WriteErrorLog(&r, LOG_DEVICE_SD));
    }
    {
        CLogCapture cap;
        SYSTEM_LOG r = plain(LOG_TYPE_ERROR);
        const uint32_t code = 999;
        memcpy(r.data, &code, sizeof(code));
        EXPECT_EQ(-1, WriteErrorLog(&r, LOG_DEVICE_SD));
        EXPECT_TRUE(cap.Contains("error : error log list full"));
        EXPECT_FALSE(cap.Contains("[log_error_init_cnt : 21]"));
    }
    EXPECT_EQ(-1, write_sys(1));  // the system buffer is apart and still takes records
    log_init();
    const std::string e = error_log();
    expect_sound_file(e);
    EXPECT_EQ(64u + 19 * 64, header_of(e).offset);
    for (int i = 0; i < LOG_TEMP_MAX; ++i) {
        const SYSTEM_LOG r = record_at(e, 64 + i * 64);
        uint32_t code;
        memcpy(&code, r.data, sizeof(code));
        EXPECT_EQ(static_cast<uint32_t>(100 + i), code) << i;
        EXPECT_EQ(static_cast<uint32_t>(kNow), r.time) << i;
    }
    EXPECT_EQ(0u, record_at(e, 64 + 20 * 64).magic);
    EXPECT_EQ(64u, header_of(system_log()).offset);
}

// Buffering comes before the device choice: a hard-disk record made before the log is ready is
// kept like any other and goes to the card with the others.
TEST_F(SysLog, HardDiskRecordBufferedBeforeReadyGoesToTheCard) {
    GetGlobalRegister()->log_ready = 0;
    EXPECT_EQ(-1, write_sys(1));
    {
        CLogCapture cap;
        SYSTEM_LOG r = plain(38);
        EXPECT_EQ(-1, WriteLog(&r, LOG_DEVICE_HDD));
        EXPECT_TRUE(cap.Contains("[log_sys_init_cnt : 2]"));
        EXPECT_FALSE(cap.Contains("hdd-device is not support"));
    }
    EXPECT_FALSE(m_root.exists(kSys));
    log_init();
    const std::string f = system_log();
    expect_sound_file(f);
    EXPECT_EQ(2u * 64, header_of(f).offset);
    EXPECT_EQ(1u, record_at(f, 64).type);
    EXPECT_EQ(38u, record_at(f, 128).type);
    // Once ready, the hard disk is refused again and nothing is written.
    SYSTEM_LOG r = plain(38);
    EXPECT_EQ(0, WriteLog(&r, LOG_DEVICE_HDD));
    EXPECT_EQ(f, system_log());
}

TEST_F(SysLog, PowerLossAndCardPowerOffSkipEverything) {
    const std::function<void(int)> flags[] = {
        [](int on) { GetGlobalStatus()->SetDC_PowerLoss(on); },
        [](int on) { GetGlobalStatus()->SetSDCardPowerOff(on); },
    };
    for (const auto& set : flags) {
        set(1);
        GetGlobalRegister()->log_ready = 0;
        EXPECT_EQ(0, write_sys(1));  // not even buffered
        GetGlobalRegister()->log_ready = 1;
        EXPECT_EQ(0, write_sys(1));
        SYSTEM_LOG r = plain(LOG_TYPE_ERROR);
        EXPECT_EQ(0, WriteErrorLog(&r, LOG_DEVICE_SD));
        EXPECT_FALSE(m_root.exists(kSys));
        EXPECT_FALSE(m_root.exists(kErr));
        set(0);
    }
    GetGlobalRegister()->log_ready = 0;
    log_init();
    EXPECT_EQ(0u, header_of(system_log()).offset);  // nothing was buffered
}

// The mounted flags come from the card manager's record: probe the new mount table, keeping
// the card roles this test sets.
static void reprobe_keeping_roles() {
    SD_probe();
    GetGlobalSystem()->SetValidSD(0);
    GetGlobalSystem()->SetSD_P1_idx(1);
}

TEST_F(SysLog, DeviceAndCardChoice) {
    {
        CLogCapture cap;
        EXPECT_EQ(-1, WriteLog(nullptr, LOG_DEVICE_SD));
        SYSTEM_LOG r = plain(1);
        EXPECT_EQ(0, WriteLog(&r, LOG_DEVICE_HDD));
        EXPECT_TRUE(cap.Contains("log: hdd-device is not support!!"));
        EXPECT_EQ(-1, WriteLog(&r, 9));
    }
    // No valid card: the P1 card if mounted, else the lower-numbered mounted card, else nothing.
    GetGlobalSystem()->SetValidSD(0);
    GetGlobalSystem()->SetSD_P1_idx(1);
    m_root.mkdirs("/mnt/mmc1");
    {
        CLogCapture cap;
        EXPECT_EQ(-1, write_sys(1));
        EXPECT_TRUE(cap.Contains("SD NONE, SKIP system log write"));
    }
    m_root.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/mmc0 vfat rw 0 0\n");
    reprobe_keeping_roles();
    EXPECT_EQ(1, write_sys(1));
    EXPECT_TRUE(m_root.exists(kSys));
    m_root.write("/proc/mounts",
                 "/dev/mmcblk0p1 /mnt/mmc0 vfat rw 0 0\n/dev/mmcblk1p1 /mnt/mmc1 vfat rw 0 0\n");
    reprobe_keeping_roles();
    EXPECT_EQ(1, write_sys(2));
    EXPECT_EQ(64u, header_of(m_root.read("/mnt/mmc1/log/system.log")).offset);
    EXPECT_EQ(64u, header_of(system_log()).offset);
}

// The primary card failed and its give-up waits for its files to close: the failure's card-error
// record goes to the other mounted card, which takes over, never to the failing one.
TEST_F(SysLog, CardErrorRecordOfAPrimaryBeingGivenUpGoesToTheOtherCard) {
    // Two usable cards (each passes the start-up check).
    for (int slot : {0, 1}) {
        st_SIM_CARD c;
        c.capacity_kb = 64ULL << 20;
        ASSERT_EQ(sim_card_insert(slot, c), 0);
        for (const char* d : {"/config", "/media/normal", "/media/event", "/driving"})
            m_root.mkdirs("/mnt/mmc" + std::to_string(slot) + d);
    }
    SD_probe();
    ASSERT_EQ(SD_slot_valid(0), 1);
    ASSERT_EQ(SD_slot_valid(1), 1);
    for (int failing = 0; failing < 2; failing++) {
        SCOPED_TRACE(failing);
        const int other = 1 - failing;
        const std::string failing_log = "/mnt/mmc" + std::to_string(failing) + "/log/error.log";
        const std::string other_log = "/mnt/mmc" + std::to_string(other) + "/log/error.log";
        bsp_unlink(failing_log.c_str());
        bsp_unlink(other_log.c_str());
        GetGlobalSystem()->SetValidSD(0);
        GetGlobalSystem()->SetSD_P1_idx(failing);
        SD_give_up_pending(failing, 1);
        WriteErrorLogEx(LOG_ERR_SD, failing + 1, 1);
        SD_give_up_pending(failing, 0);
        EXPECT_FALSE(m_root.exists(failing_log));
        expect_card_error_record(m_root.read(other_log), failing + 1);
    }
}

// The only card failed and its give-up waits: no other card can take the failure's record, so it
// is still tried on the failing card rather than dropped (a failed write there counts nothing).
TEST_F(SysLog, CardErrorRecordOfTheOnlyCardBeingGivenUpIsStillTried) {
    m_root.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/mmc0 vfat rw 0 0\n");
    SD_probe();
    bsp_unlink("/mnt/mmc0/log/error.log");
    GetGlobalSystem()->SetValidSD(0);
    GetGlobalSystem()->SetSD_P1_idx(0);
    SD_give_up_pending(0, 1);
    WriteErrorLogEx(LOG_ERR_SD, 1, 1);
    SD_give_up_pending(0, 0);
    expect_card_error_record(m_root.read("/mnt/mmc0/log/error.log"), 1);
}

// Damage found by the start-up check: each file comes back whole, rebuilt or recreated.
TEST_F(SysLog, StartCheckRebuildsOrRecreatesDamagedFiles) {
    struct Case {
        const char* name;
        std::function<void(SysLog*, const char* path, uint16_t kind)> damage;
        uint32_t want_offset;  // newest offset after the check (0: recreated empty)
    };
    const Case cases[] = {
        // A damaged header or newest offset: rebuilt from the newest intact record.
        {"header CRC wrong",
         [](SysLog* t, const char* p, uint16_t k) { t->put_file(p, 5 * 64, slots_with(5), k, false); },
         5 * 64},
        {"header magic wrong",
         [](SysLog* t, const char* p, uint16_t) { t->m_root.write(p, std::string(64, 'Z') + slots_with(5)); },
         5 * 64},
        {"header CRC wrong over a ring that wrapped",
         [](SysLog* t, const char* p, uint16_t k) {
             std::string s = slots_with(1000);  // slot 64 holds the newest record (index 1000)
             put_slot(&s, 64, sealed_record(1000, 4, kNow + 1000));
             t->put_file(p, 0, s, k, false);
         },
         64},
        {"newest not a multiple of 64",
         [](SysLog* t, const char* p, uint16_t k) { t->put_file(p, 5 * 64 + 8, slots_with(5), k); }, 5 * 64},
        {"newest beyond the last slot",
         [](SysLog* t, const char* p, uint16_t k) { t->put_file(p, 64064, slots_with(5), k); }, 5 * 64},
        {"newest far outside the file",
         [](SysLog* t, const char* p, uint16_t k) { t->put_file(p, 0x7FFFFFC0, slots_with(5), k); }, 5 * 64},
        {"header damaged and no intact record: recreated",
         [](SysLog* t, const char* p, uint16_t k) { t->put_file(p, 64, slots_with(0), k, false); }, 0},
        {"newest record CRC bad: back to the one before",
         [](SysLog* t, const char* p, uint16_t k) {
             std::string s = slots_with(5);
             s[4 * 64 + 30] ^= 0x55;
             t->put_file(p, 5 * 64, s, k);
         },
         4 * 64},
        {"newest record at the first slot bad: walk goes on at the last slot",
         [](SysLog* t, const char* p, uint16_t k) {
             std::string s = slots_with(1000);  // wrapped file: slot 64 is the newest (index 1000)
             put_slot(&s, 64, sealed_record(1000, 4));
             s[10] ^= 0x01;
             t->put_file(p, 64, s, k);
         },
         64000},
        {"no intact record at all: recreated",
         [](SysLog* t, const char* p, uint16_t k) {
             std::string s = slots_with(3);
             for (int i = 0; i < 3; ++i) s[i * 64] = 'X';
             t->put_file(p, 3 * 64, s, k);
         },
         0},
        {"file cut short behind the newest record",
         [](SysLog* t, const char* p, uint16_t k) {
             t->put_file(p, 8 * 64, slots_with(8).substr(0, 5 * 64 + 20), k);
         },
         5 * 64},
        {"file cut inside the header",
         [](SysLog* t, const char* p, uint16_t k) {
             t->put_file(p, 64, slots_with(1), k);
             t->m_root.write(p, t->m_root.read(p).substr(0, 30));
         },
         0},
        {"file longer than the ring",
         [](SysLog* t, const char* p, uint16_t k) { t->put_file(p, 2 * 64, slots_with(2) + "tail", k); },
         2 * 64},
    };
    m_root.mkdirs("/mnt/mmc0/log");
    for (const Case& c : cases) {
        for (const char* path : {kSys, kErr}) {
            const uint16_t kind = path == kSys ? LOG_KIND_SYSTEM : LOG_KIND_ERROR;
            // Both files are damaged alike; each must be handled on its own.
            c.damage(this, kSys, LOG_KIND_SYSTEM);
            c.damage(this, kErr, LOG_KIND_ERROR);
            EXPECT_EQ(LOG_INIT_DONE, log_check_init(LOG_DEVICE_SD)) << c.name;
            std::string f = m_root.read(path);
            if (c.want_offset == 0) {
                // Deleted by the check; the next write recreates it with the record first.
                if (!f.empty()) {
                    EXPECT_EQ(0u, header_of(f).offset) << c.name << " " << path;
                }
            } else {
                expect_sound_file(f);
                EXPECT_EQ(c.want_offset, header_of(f).offset) << c.name << " " << path;
                EXPECT_EQ(kind, header_of(f).kind);
            }
            SYSTEM_LOG r = plain(kind == LOG_KIND_ERROR ? static_cast<uint32_t>(LOG_TYPE_ERROR) : 7u);
            ASSERT_EQ(1,
                      kind == LOG_KIND_ERROR ? WriteErrorLog(&r, LOG_DEVICE_SD) : WriteLog(&r, LOG_DEVICE_SD))
                << c.name;
            f = m_root.read(path);
            expect_sound_file(f);
            const uint32_t next =
                c.want_offset == 0 ? 64 : (c.want_offset == 64000 ? 64 : c.want_offset + 64);
            EXPECT_EQ(next, header_of(f).offset) << c.name << " " << path;
            if (c.want_offset != 0) {
                const SYSTEM_LOG before = record_at(f, c.want_offset);
                EXPECT_EQ(before.index + 1, record_at(f, next).index) << c.name << " " << path;
            } else {
                EXPECT_EQ(0u, record_at(f, 64).index) << c.name << " " << path;
            }
        }
    }
}

// Damage met by the write path itself (error.log is otherwise taken as it is, and nothing is
// checked in force mode): the header is never followed outside the ring, the file is rebuilt
// from its newest intact record, and a file without one is started again.
TEST_F(SysLog, WritePathRebuildsADamagedHeaderFromItsRecords) {
    struct Case {
        const char* name;
        uint32_t newest;
        bool good_crc;
        size_t slot_bytes;
        int records;           // intact records from the first slot
        uint32_t want_newest;  // where the new record lands
    };
    const Case cases[] = {
        {"offset past the file", 64064 + 64 * 10, true, 64000, 2, 3 * 64},
        {"offset huge", 0xFFFFFFC0u, true, 64000, 2, 3 * 64},
        {"offset not a multiple of 64", 100, true, 64000, 2, 3 * 64},
        {"header CRC wrong", 128, false, 64000, 2, 3 * 64},
        {"header CRC wrong, no record", 128, false, 64000, 0, 64},
        {"file cut short", 128, true, 100, 2, 2 * 64},
    };
    m_root.mkdirs("/mnt/mmc0/log");
    for (const Case& c : cases) {
        put_file(kErr, c.newest, slots_with(c.records).substr(0, c.slot_bytes), LOG_KIND_ERROR, c.good_crc);
        SYSTEM_LOG r = plain(LOG_TYPE_ERROR);
        EXPECT_EQ(1, WriteErrorLog(&r, LOG_DEVICE_SD)) << c.name;
        const std::string f = error_log();
        expect_sound_file(f);
        EXPECT_EQ(c.want_newest, header_of(f).offset) << c.name;
        EXPECT_EQ(LOG_KIND_ERROR, header_of(f).kind) << c.name;
        EXPECT_EQ((c.want_newest - 64) / 64, record_at(f, c.want_newest).index) << c.name;
        for (uint32_t off = 64; off < c.want_newest; off += 64) {
            const SYSTEM_LOG kept = record_at(f, off);
            EXPECT_EQ(0, CheckLogOffset(&kept)) << c.name << " " << off;
        }
    }
}

// A file whose header is shorter than 64 bytes (a cut while it was made, or a removal that
// emptied it and then failed) is made again by the next write instead of failing every write,
// also in force mode, where no start check runs.
TEST_F(SysLog, HeaderCutShortIsMadeAgainByTheNextWrite) {
    m_root.mkdirs("/mnt/mmc0/log");
    for (int valid : {1, 0}) {
        m_root.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/mmc0 vfat rw 0 0\n");
        // Force mode asks the card manager whether the card is mounted.
        if (!valid) reprobe_keeping_roles();
        GetGlobalSystem()->SetValidSD(valid);
        for (size_t len : {0, 1, 30, 63}) {
            SCOPED_TRACE(testing::Message() << "valid " << valid << ", header of " << len << " bytes");
            SYSTEM_LOG_HEADER h;
            memset(&h, 0, sizeof(h));
            h.magic = LOG_HEADER_MAGIC;
            h.version = 2;
            const std::string cut(reinterpret_cast<const char*>(&h), len);
            m_root.write(kSys, cut);
            m_root.write(kErr, cut);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(1, write_sys(7));
                SYSTEM_LOG r = plain(LOG_TYPE_ERROR);
                EXPECT_EQ(1, WriteErrorLog(&r, LOG_DEVICE_SD));
            }
            for (const std::string& f : {system_log(), error_log()}) {
                expect_sound_file(f);
                EXPECT_EQ(2u * 64, header_of(f).offset);
                EXPECT_EQ(1u, record_at(f, 128).index);
            }
            EXPECT_EQ(LOG_KIND_ERROR, header_of(error_log()).kind);
        }
    }
}

// The card supervision counts failed header writes; creating error.log is left out of the count.
TEST_F(SysLog, FailedHeaderWritesCountAgainstTheCard) {
    struct Case {
        const char* name;
        en_LOG_FILE file;
        bool exists;  // false: the write creates the file first
        int cut_at;   // the failing write: 1 the new file's header, 2 the header after the record
        int counted;
    };
    const Case cases[] = {
        {"creating system.log", LOG_FILE_SYSTEM, false, 1, 1},
        {"creating error.log", LOG_FILE_ERROR, false, 1, 0},
        {"updating system.log", LOG_FILE_SYSTEM, true, 2, 1},
        {"updating error.log", LOG_FILE_ERROR, true, 2, 1},
    };
    m_root.mkdirs("/mnt/mmc0/log");
    m_root.write("/dev/mmcblk0", "");  // the card is in its slot: its failures count
    for (const Case& c : cases) {
        const bool err = c.file == LOG_FILE_ERROR;
        const char* path = err ? kErr : kSys;
        unlink(m_root.host(path).c_str());
        if (c.exists) put_file(path, 0, slots_with(0), err ? LOG_KIND_ERROR : LOG_KIND_SYSTEM);
        const int before = GetGlobalSystem()->GetSDWriteFail(0);
        sim_fault_reset();
        sim_fault_arm_power_cut(c.cut_at, 1);
        SYSTEM_LOG r = plain(err ? static_cast<uint32_t>(LOG_TYPE_ERROR) : 7u);
        EXPECT_EQ(-1, err ? WriteErrorLog(&r, LOG_DEVICE_SD) : WriteLog(&r, LOG_DEVICE_SD)) << c.name;
        sim_fault_disable();
        EXPECT_EQ(c.counted, GetGlobalSystem()->GetSDWriteFail(0) - before) << c.name;
    }
}

TEST_F(SysLog, CardThatDoesNotKeepDataLosesTheFileAtStart) {
    m_root.mkdirs("/mnt/mmc0/log");
    put_file(kSys, 2 * 64, slots_with(2));
    sim_fault_lose_writes("/mnt/mmc0/");
    {
        CLogCapture cap;
        EXPECT_EQ(LOG_INIT_DONE, log_check_init(LOG_DEVICE_SD));
        EXPECT_TRUE(cap.Contains("log read log_ex_r: write error, magic = 0xFEFEFEFE"));
        EXPECT_TRUE(cap.Contains("check log file error: LOG_WRITE_ERROR !"));
        EXPECT_TRUE(cap.Contains("1.log delete completed!"));
    }
    sim_fault_disable();
    EXPECT_FALSE(m_root.exists(kSys));

    // A header that no longer reads as one is a read error: removed as well.
    m_root.write(kSys, std::string(64064, '\xFF'));
    CLogCapture cap;
    EXPECT_EQ(LOG_INIT_DONE, log_check_init(LOG_DEVICE_SD));
    EXPECT_TRUE(cap.Contains("check log file error: LOG_READ_ERROR !"));
    EXPECT_FALSE(m_root.exists(kSys));
    // error.log is made when first needed, not by the check.
    EXPECT_FALSE(m_root.exists(kErr));
    // Without a valid card the check does nothing.
    GetGlobalSystem()->SetValidSD(0);
    EXPECT_EQ(0, log_check_init(LOG_DEVICE_SD));
}

// A power cut at any write of a start check and of record appends, applied as a real one
// (unsynced card data kept, dropped or torn): the next start accepts or rebuilds the file, no
// record whose append had returned is lost, and records follow on without a gap in the file.
TEST_F(SysLog, PowerCutAtAnyWriteLosesNoClosedRecord) {
    m_root.mkdirs("/mnt/mmc0/log");
    int done[2] = {0, 0};
    const auto prepare = [&] {
        put_file(kSys, 3 * 64, slots_with(3));
        put_file(kErr, 0, slots_with(0), LOG_KIND_ERROR);
    };
    const auto run = [&] {
        log_check_init(LOG_DEVICE_SD);
        done[0] = write_sys(9);
        done[1] = write_sys(11);
    };
    const auto check = [&](uint64_t k) {
        SCOPED_TRACE(testing::Message() << "cut at " << k);
        // Next start.
        EXPECT_EQ(LOG_INIT_DONE, log_check_init(LOG_DEVICE_SD));
        ASSERT_EQ(1, write_sys(10));
        const std::string f = system_log();
        expect_sound_file(f);
        const uint32_t newest = header_of(f).offset;
        EXPECT_EQ(10u, record_at(f, newest).type);
        // Every slot up to the newest holds an intact record with consecutive indexes.
        for (uint32_t off = 64; off <= newest; off += 64) {
            const SYSTEM_LOG r = record_at(f, off);
            EXPECT_EQ(0, CheckLogOffset(&r)) << off;
            EXPECT_EQ((off - 64) / 64, r.index) << off;
        }
        // The records from before and every append that returned are there, in order.
        std::vector<uint32_t> want = {4, 4, 4};
        if (done[0] == 1) want.push_back(9);
        if (done[1] == 1) want.push_back(11);
        std::vector<uint32_t> got;
        for (uint32_t off = 64; off < newest; off += 64) got.push_back(record_at(f, off).type);
        ASSERT_GE(got.size(), want.size());
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 3), std::vector<uint32_t>(3, 4u));
        for (uint32_t t : want) {
            EXPECT_NE(std::find(got.begin(), got.end(), t), got.end()) << "type " << t;
        }
    };
    const uint64_t points = sweep_power_cuts(prepare, run, check);
    EXPECT_GE(points, 8u);  // test pattern, header and sync at start; record, header, sync per append

    // Cuts inside a write: the bytes before the cut reached the card's cache.
    for (uint64_t bytes = 0; bytes < 6 * 64; bytes += 13) {
        prepare();
        sim_fault_reset();
        sim_fault_arm_power_cut_bytes(bytes, static_cast<uint32_t>(bytes));
        run();
        EXPECT_TRUE(sim_fault_power_cut_happened()) << bytes;
        sim_fault_apply_power_cut();
        sim_fault_disable();
        check(bytes);
    }
}

TEST_F(SysLog, MacChangeRewritesTheHeader) {
    const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(-1, WriteLog_MAC(mac, LOG_DEVICE_SD));  // no file: nothing is created
    EXPECT_FALSE(m_root.exists(kSys));
    ASSERT_EQ(1, write_sys(1));
    EXPECT_EQ(0, WriteLog_MAC(mac, LOG_DEVICE_SD));
    const SYSTEM_LOG_HEADER h = header_of(system_log());
    EXPECT_EQ(0, memcmp(h.mac, mac, 6));
    EXPECT_EQ(crc62(&h), h.crc);
    EXPECT_EQ(64u, h.offset);
    EXPECT_EQ(LOG_INIT_DONE, log_check_init(LOG_DEVICE_SD));
    EXPECT_EQ(64u, header_of(system_log()).offset);
}

TEST_F(SysLog, UtcOffsetAndDstOfTheLocalTime) {
    struct Case {
        const char* tz;
        time_t t;
        uint16_t offset;
        uint8_t dst;
    };
    const Case cases[] = {
        {"UTC0", kNow, 0, 0},
        {"JST-9", kNow, 540, 0},
        {"NST3:30", kNow, static_cast<uint16_t>(-210), 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1688212800 /* 2023-07-01 */, 120, 1},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1672574400 /* 2023-01-01 */, 60, 0},
    };
    for (const Case& c : cases) {
        set_tz(c.tz);
        SYSTEM_LOG r;
        memset(&r, 0, sizeof(r));
        log_stamp_time(&r, c.t);
        EXPECT_EQ(static_cast<uint32_t>(c.t), r.time) << c.tz;
        EXPECT_EQ(c.offset, r.utc_offset) << c.tz;
        EXPECT_EQ(c.dst, r.dst) << c.tz;
    }
}

}  // namespace
}  // namespace logtest
