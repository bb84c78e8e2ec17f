// The position filter: reported speed, speed between fixes, the start-up distance to the stored
// reference, the retry after a run of rejections, and the reference file; haversine distances.
#include "gps_filter.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "card_unmount.h"
#include "sd_card.h"
#include "sim_fault.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

st_GPS fix(double lat, double lon, int sec, int speed = 30) {
    st_GPS g;
    memset(&g, 0, sizeof g);
    g.byStatus = 1;
    g.dLatitude = lat;
    g.dLongitude = lon;
    g.wSpeed = (int16_t)speed;
    g.wYear = 2026;
    g.wMonth = 12;
    g.wDay = 14;
    g.wHour = 10;
    g.wMinute = (uint16_t)(sec / 60);
    g.wSecond = (uint16_t)(sec % 60);
    return g;
}

// Latitude `metres` north of 37 degrees (one minute of latitude is about 1853.8 m).
double north(double metres) { return 3700.0 + metres / 1853.8; }

class GpsFilter : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&SYS, 0, sizeof SYS);
        SYS.usr_cfg.gps_filter_enable = 1;
        SYS.usr_cfg.gps_filter_speed = 180;
        SYS.usr_cfg.gps_filter_retry_time = 180;
        SYS.usr_cfg.gps_filter_start_distance = 4;
        root.mkdirs("/mnt/mmc0/log");
        // The reference's card holds its role.
        stSDInfo_t* sd = SD_get_diskMgr();
        m_was = sd->mount[0];
        SD_set_IsMounted(sd, 0, 1);
        sd->mount[0].valid = 1;
        card_unmount_reset();
        GpsFilterFree();
    }
    void TearDown() override {
        sim_fault_clear_path_faults();
        GpsFilterRefFlush(20000);  // a reference still on its way lands in this root
        GpsFilterFree();
        memset(&SYS, 0, sizeof SYS);
        SD_get_diskMgr()->mount[0].valid = m_was.valid;
        SD_set_IsMounted(SD_get_diskMgr(), 0, m_was.mounted);
    }
    int cal(st_GPS g, int save = 0) {
        last = g;
        return GpsFilterCal(&last, save);
    }
    TempRoot root;
    st_GPS last;
    stSDMount_t m_was;
};

TEST_F(GpsFilter, HaversineAgainstKnownDistances) {
    EXPECT_NEAR(1853.8, haversine_meter(3700.0, 12700.0, 3701.0, 12700.0), 0.5) << "one minute of latitude";
    EXPECT_NEAR(0.0, haversine_meter(3723.4567, 12700.1, 3723.4567, 12700.1), 1e-6);
    // Seoul City Hall to Busan City Hall, about 325 km.
    EXPECT_NEAR(325.0, haversine_km(3733.9800, 12658.6300, 3510.7800, 12904.5600), 3.0);
    // Across the equator and the prime meridian: south and west are negative.
    EXPECT_NEAR(2 * 1853.8 * 60 / 1000.0, haversine_km(-100.0, 0.0, 100.0, 0.0), 0.5);
    EXPECT_NEAR(haversine_meter(3700.0, -100.0, 3700.0, 100.0), haversine_meter(3700.0, 100.0, 3700.0, -100.0), 1e-6);
    EXPECT_DOUBLE_EQ(-37.5, convert2DecimalDeg(-37.30)) << "negative values convert symmetrically";
}

TEST_F(GpsFilter, ReportedSpeedAndSpeedBetweenFixes) {
    EXPECT_EQ(1, cal(fix(north(0), 12700.0, 0, 180))) << "180 km/h passes; the first fix becomes the reference";
    EXPECT_EQ(GPS_FILTER_REJECTED, cal(fix(north(0), 12700.0, 1, 181)));
    EXPECT_EQ(254, last.byStatus);
    EXPECT_EQ(0.0, +last.dLatitude) << "a rejected fix carries no position";
    EXPECT_EQ(0, GpsFilterGet()->mismatch) << "the reported-speed rejection is not counted";

    EXPECT_EQ(GPS_FILTER_REJECTED, cal(fix(north(60), 12700.0, 1))) << "60 m in 1 s is above 50 m/s";
    EXPECT_EQ(1, GpsFilterGet()->mismatch);
    EXPECT_EQ(1, cal(fix(north(40), 12700.0, 1))) << "40 m in 1 s passes";
    EXPECT_EQ(0, GpsFilterGet()->mismatch);
    EXPECT_EQ(1, cal(fix(north(80), 12700.0, 1))) << "the same time as the reference counts as 1 s";
    EXPECT_EQ(GPS_FILTER_REJECTED, cal(fix(north(80), 12700.0, 0))) << "older than the reference";
    EXPECT_EQ(1, cal(fix(north(150), 12700.0, 3))) << "70 m in 2 s passes";

    st_GPS none;
    memset(&none, 0x11, sizeof none);
    none.byStatus = 255;
    EXPECT_EQ(255, cal(none)) << "no receiver data passes through as zeros";
    EXPECT_EQ(0, +last.wSpeed);
}

TEST_F(GpsFilter, ReferenceFileOnlyInWriteModeAndAtWholeMinutes) {
    EXPECT_EQ(1, cal(fix(north(0), 12700.0, 58)));
    EXPECT_FALSE(root.exists(GPS_REF_FILE)) << "not in write mode";
    GpsFilterFree();
    EXPECT_EQ(1, cal(fix(north(0), 12700.0, 58), 1));
    ASSERT_EQ(0, GpsFilterRefFlush(20000));
    ASSERT_EQ(39u, root.read(GPS_REF_FILE).size());
    EXPECT_EQ(1, cal(fix(north(20), 12700.0, 59), 1));
    ASSERT_EQ(0, GpsFilterRefFlush(20000));
    st_GPS stored;
    memcpy(&stored, root.read(GPS_REF_FILE).data(), sizeof stored);
    EXPECT_EQ(58, +stored.wSecond) << "written at the first fix, not every second";
    EXPECT_EQ(1, cal(fix(north(40), 12700.0, 60), 1));
    ASSERT_EQ(0, GpsFilterRefFlush(20000));
    memcpy(&stored, root.read(GPS_REF_FILE).data(), sizeof stored);
    EXPECT_EQ(0, +stored.wSecond) << "rewritten at the whole minute";
    EXPECT_EQ(1, +stored.wMinute);
}

// The rewrite at a whole minute with a power cut at each of its write points: the file holds
// one whole record afterwards, the old one or the new one.
TEST_F(GpsFilter, ReferenceFileWholeAfterACutAtEveryWritePoint) {
    const st_GPS old_ref = fix(north(0), 12700.0, 58);
    const st_GPS new_ref = fix(north(40), 12700.0, 60);
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        GpsFilterFree();
        root.write(GPS_REF_FILE, std::string(reinterpret_cast<const char*>(&old_ref), sizeof old_ref));
        GpsFilterInit();
        ASSERT_EQ(1, cal(fix(north(20), 12700.0, 59), 1));
        ASSERT_EQ(0, GpsFilterRefFlush(20000));
        const std::string before = root.read(GPS_REF_FILE);
        ASSERT_EQ(sizeof(st_GPS), before.size());
        sim_fault_reset();
        sim_fault_arm_power_cut(k, (uint32_t)k * 7919u);
        cal(new_ref, 1);
        ASSERT_EQ(0, GpsFilterRefFlush(20000));
        const bool cut = sim_fault_power_cut_happened();
        if (cut) sim_fault_apply_power_cut();
        sim_fault_disable();
        const std::string data = root.read(GPS_REF_FILE);
        const std::string after(reinterpret_cast<const char*>(&new_ref), sizeof new_ref);
        EXPECT_TRUE(data == before || data == after) << data.size() << " bytes";
        if (!cut) {
            EXPECT_EQ(after, data);
        }
        if (!cut) break;  // past the last write point
        ASSERT_LT(k, 50u);
    }
}

// A card that stalls its writes (60 s here, lifted by the test): the whole-minute references go
// to their writer and every fix step returns meanwhile, each fix filtered as before; the newest
// reference reaches the card once the stall ends.
TEST_F(GpsFilter, StalledCardDoesNotHoldTheFixes) {
    ASSERT_EQ(1, cal(fix(north(0), 12700.0, 0), 1));
    ASSERT_EQ(0, GpsFilterRefFlush(20000));
    const std::string first = root.read(GPS_REF_FILE);
    ASSERT_EQ(sizeof(st_GPS), first.size());
    sim_fault_stall_writes("/mnt/mmc0", 60000);
    // Three minutes of fixes, 20 m a second: three whole-minute references while the card stalls.
    for (int sec = 1; sec <= 180; sec++) ASSERT_EQ(1, cal(fix(north(20.0 * sec), 12700.0, sec), 1)) << sec;
    EXPECT_EQ(1, GpsFilterRefPending());
    EXPECT_EQ(first, root.read(GPS_REF_FILE)) << "a fix step waited for the card";
    sim_fault_clear_path_faults();
    ASSERT_EQ(0, GpsFilterRefFlush(20000));
    st_GPS stored;
    const std::string data = root.read(GPS_REF_FILE);
    ASSERT_EQ(sizeof stored, data.size());
    memcpy(&stored, data.data(), sizeof stored);
    EXPECT_EQ(3, +stored.wMinute);
    EXPECT_EQ(0, +stored.wSecond);
}

TEST_F(GpsFilter, StartDistanceAndRetryAfterARunOfRejections) {
    st_GPS ref = fix(north(10000), 12700.0, 0);  // 10 km from where the vehicle is now
    root.write(GPS_REF_FILE, std::string(reinterpret_cast<const char*>(&ref), sizeof ref));
    GpsFilterInit();
    ASSERT_NE(nullptr, GpsFilterGet());
    EXPECT_EQ(0, GpsFilterGet()->established);
    int rejected = 0;
    int sec = 1;
    while (cal(fix(north(0), 12700.0, sec++)) == GPS_FILTER_REJECTED) ++rejected;
    EXPECT_EQ(181, rejected) << "after 181 rejections in a row the next fix becomes the reference";
    EXPECT_EQ(1, GpsFilterGet()->established);

    // A fix within the start distance of the stored reference is accepted at once.
    GpsFilterFree();
    ref = fix(north(3000), 12700.0, 0);
    root.write(GPS_REF_FILE, std::string(reinterpret_cast<const char*>(&ref), sizeof ref));
    GpsFilterInit();
    EXPECT_EQ(1, cal(fix(north(0), 12700.0, 1)));
}

}  // namespace
