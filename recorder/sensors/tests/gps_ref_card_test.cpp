// The GPS reference's card: the reference is written to and read from slot 0 only while that card
// holds its role, and an unmount of the card waits for a reference write under way.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "card_unmount.h"
#include "gps_filter.h"
#include "sd_card.h"
#include "sim_fault.h"
#include "sys_log.h"
#include "system_config.h"
#include "temp_root.h"
#include "test_waits.h"

namespace {

// Names in a folder of the root, sorted.
std::vector<std::string> ref_card_names(const TempRoot& root, const std::string& logical) {
    std::vector<std::string> out;
    if (DIR* d = opendir(root.host(logical).c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

st_GPS ref_card_fix(int sec) {
    st_GPS g;
    memset(&g, 0, sizeof g);
    g.byStatus = 1;
    g.dLatitude = 3700.0 + sec * 20.0 / 1853.8;
    g.dLongitude = 12700.0;
    g.wSpeed = 30;
    g.wYear = 2026;
    g.wMonth = 12;
    g.wDay = 14;
    g.wHour = 10;
    g.wMinute = (uint16_t)(sec / 60);
    g.wSecond = (uint16_t)(sec % 60);
    return g;
}

class GpsRefCard : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&SYS, 0, sizeof SYS);
        SYS.usr_cfg.gps_filter_enable = 1;
        SYS.usr_cfg.gps_filter_speed = 180;
        SYS.usr_cfg.gps_filter_retry_time = 180;
        SYS.usr_cfg.gps_filter_start_distance = 4;
        m_was = SD_get_diskMgr()->mount[0];
        sys_log_sem_init();  // the unmount waits for the log's writers too
        GpsFilterFree();
    }
    void TearDown() override {
        sim_fault_clear_path_faults();
        GpsFilterRefFlush(20000);
        GpsFilterFree();
        Card(1, 1, 0, false);
        card_unmount_reset();
        SD_get_diskMgr()->mount[0] = m_was;
        SD_set_IsMounted(SD_get_diskMgr(), 0, m_was.mounted);
        memset(&SYS, 0, sizeof SYS);
    }
    static void Card(int mounted, int valid, uint32_t write_error, bool give_up_pending) {
        stSDInfo_t* sd = SD_get_diskMgr();
        SD_set_IsMounted(sd, 0, mounted);
        sd->mount[0].valid = valid;
        sd->mount[0].write_error = write_error;
        SD_give_up_pending(0, give_up_pending ? 1 : 0);
    }
    stSDMount_t m_was;
};

TEST_F(GpsRefCard, WrittenAndReadOnlyOnACardThatHoldsItsRole) {
    struct Row {
        const char* name;
        int mounted, valid;
        uint32_t write_error;
        bool pending, taken_off, used;
    };
    const Row rows[] = {
        {"holds its role", 1, 1, 0, false, false, true},
        {"left unused for failing writes", 1, 0, 1, false, false, false},
        {"give-up pending", 1, 1, 1, true, false, false},
        {"refused at the start (write-protected, too small)", 1, 0, 0, false, false, false},
        {"not mounted", 0, 0, 0, false, false, false},
        {"taken off by an unmount", 1, 1, 0, false, true, false},
    };
    const st_GPS old_ref = ref_card_fix(0);
    const std::string old_bytes(reinterpret_cast<const char*>(&old_ref), sizeof old_ref);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempRoot root;
        root.write(GPS_REF_FILE, old_bytes);
        card_unmount_reset();
        Card(r.mounted, r.valid, r.write_error, r.pending);
        if (r.taken_off) {
            card_unmount(0, nullptr);
            SD_set_IsMounted(SD_get_diskMgr(), 0, 1);  // the disk manager's byte alone says nothing
        }
        GpsFilterFree();
        GpsFilterInit();
        ASSERT_NE(nullptr, GpsFilterGet());
        EXPECT_EQ(r.used ? 1 : 0, +GpsFilterGet()->ref.byStatus) << "the start-up read";

        // A whole-minute fix in write mode, far from the stored one: a new reference.
        st_GPS g = ref_card_fix(600);
        GpsFilterFree();
        SYS.usr_cfg.gps_filter_start_distance = 1000;
        GpsFilterInit();
        ASSERT_EQ(1, GpsFilterCal(&g, 1));
        SYS.usr_cfg.gps_filter_start_distance = 4;
        ASSERT_EQ(0, GpsFilterRefFlush(20000));
        const std::string now = root.read(GPS_REF_FILE);
        if (r.used) {
            ASSERT_EQ(sizeof(st_GPS), now.size());
            st_GPS stored;
            memcpy(&stored, now.data(), sizeof stored);
            EXPECT_EQ(10, +stored.wMinute);
        } else {
            EXPECT_EQ(old_bytes, now) << "written to a card without its role";
        }
        EXPECT_EQ(std::vector<std::string>{"gps_ref.log"}, ref_card_names(root, "/mnt/mmc0/log"));
    }
}

// A reference write under way when the card is unmounted (a slow card: each write and sync takes
// 150 ms, within the unmount's bound): the unmount waits for it, so nothing is written under the
// mount point once it returns.
TEST_F(GpsRefCard, UnmountWaitsForAReferenceWriteUnderWay) {
    TempRoot root;
    root.mkdirs("/mnt/mmc0/log");
    card_unmount_reset();
    Card(1, 1, 0, false);
    GpsFilterInit();
    sim_fault_stall_writes("/mnt/mmc0", 150);
    st_GPS g = ref_card_fix(0);
    ASSERT_EQ(1, GpsFilterCal(&g, 1));
    ASSERT_TRUE(wait_until([&] { return !ref_card_names(root, "/mnt/mmc0/log").empty(); }))
        << "the write never began";
    card_unmount(0, nullptr);
    EXPECT_EQ(std::vector<std::string>{"gps_ref.log"}, ref_card_names(root, "/mnt/mmc0/log"))
        << "the unmount returned with the reference write under way";
}

}  // namespace
