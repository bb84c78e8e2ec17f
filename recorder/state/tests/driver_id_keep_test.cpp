// The driver ID of a primary card given up (or refused at this start) is kept: read from that card,
// still mounted, and written to the new primary card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config_source_fixture.h"
#include "identity_files.h"
#include "model.h"

namespace {

class DriverIdKeep : public ConfigRootTest {
protected:
    void SetUp() override {
        ConfigRootTest::SetUp();
        m_root.mkdirs("/tmp/system/loading_info");
        m_root.mkdirs("/mnt/mmc0/config");
        m_root.mkdirs("/mnt/mmc1/config");
    }
    static std::string KeptDriverId() {
        unsigned char id[60];
        GetGlobalSystem()->GetDriverID(id);
        return std::string((const char*)id, 60);
    }
    static std::string Wide(const std::string& ascii) {
        std::string f(60, '\0');
        for (size_t i = 0; i < ascii.size() && i < 30; ++i) f[2 * i] = ascii[i];
        return f;
    }
};

// Slot 0's card (flagged F/w at this start: mounted, left unused) holds the driver ID; slot 1, the
// only usable card and so the primary, has none. Rows: the settings file (sdid.ini) and ZN3300's
// driver.inf. A control row has slot 0 not mounted: nothing is read, nothing made.
TEST_F(DriverIdKeep, DriverIdOfAGivenUpPrimaryIsKept) {
    const std::string sdid(
        "\xFF\xFE"
        "K\0"
        "i\0"
        "m\0",
        8);
    struct Row {
        const char* file;
        std::string bytes;
        bool slot0_mounted;
    } rows[] = {
        {"config/sdid.ini", sdid, true}, {"driver.inf", "Kim\r\n", true}, {"config/sdid.ini", sdid, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + (row.slot0_mounted ? "" : ", slot 0 not mounted"));
        GetGlobalSystem()->SetDriverID((const unsigned char*)std::string(60, '\0').data());
        const std::string old_card = std::string("/mnt/mmc0/") + row.file;
        const std::string primary = std::string("/mnt/mmc1/") + row.file;
        for (const std::string& f : {old_card, primary}) ::unlink(m_root.host(f).c_str());
        m_root.write(old_card, row.bytes);
        m_root.write("/proc/mounts",
                     std::string(row.slot0_mounted ? "/dev/mmcblk0p1 /mnt/mmc0 vfat rw 0 0\n" : "") +
                         "/dev/mmcblk1p1 /mnt/mmc1 vfat rw 0 0\n");
        Cards(1, 1, 0);
        char buf[60];
        const bool driver_inf = row.file == std::string("driver.inf");
        const int rc = driver_inf ? process_ini_driver(buf, sizeof buf) : process_ini_sdid(buf, sizeof buf);
        if (!row.slot0_mounted) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(KeptDriverId(), std::string(60, '\0'));
            EXPECT_FALSE(m_root.exists(primary));
            continue;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(KeptDriverId(), Wide("Kim"));
        EXPECT_EQ(m_root.read(primary), row.bytes);
        EXPECT_EQ(m_root.read(old_card), row.bytes);  // the old card is left as it is
    }
}

}  // namespace
