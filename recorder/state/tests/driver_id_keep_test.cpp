// The driver ID of a primary card given up (or refused at this start) is kept: read from that card,
// still mounted, and written to the new primary card.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "config_source_fixture.h"
#include "identity_files.h"
#include "model.h"
#include "sim_fault.h"
#include "state_services.h"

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

std::string g_card_ids[2];
int test_card_identity(int slot, char* buf, size_t size) {
    snprintf(buf, size, "%s", g_card_ids[slot].c_str());
    return 1;
}

// Slot 1 is the primary card, slot 0 a mounted card with no role (given up: it refuses writes and
// removals). Over sdid.ini and driver.inf: a copy to the primary refused keeps the ID read from
// slot 0; a new ID whose write the primary refused, then a restart, and a new ID followed by a
// primary card replaced never bring the old ID back from slot 0 (noted on the flash as holding it).
TEST_F(DriverIdKeep, AnOldDriverIdNeverComesBackAndARefusedCopyLosesNone) {
    const std::string kim(
        "\xFF\xFE"
        "K\0"
        "i\0"
        "m\0",
        8);
    enum { COPY_REFUSED, WRITE_REFUSED_THEN_RESTART, PRIMARY_REPLACED };
    for (const char* file : {"config/sdid.ini", "driver.inf"}) {
        const bool driver_inf = file == std::string("driver.inf");
        for (int row : {COPY_REFUSED, WRITE_REFUSED_THEN_RESTART, PRIMARY_REPLACED}) {
            SCOPED_TRACE(std::string(file) + ", row " + std::to_string(row));
            sim_fault_disable();
            const std::string old_card = std::string("/mnt/mmc0/") + file;
            const std::string primary = std::string("/mnt/mmc1/") + file;
            for (const std::string& f : {old_card, primary, std::string("/mnt/user0/driver_id.stale")})
                ::unlink(m_root.host(f).c_str());
            m_root.write("/proc/mounts",
                         "/dev/mmcblk0p1 /mnt/mmc0 vfat rw 0 0\n/dev/mmcblk1p1 /mnt/mmc1 vfat rw 0 0\n");
            g_card_ids[0] = "cid:00aa";
            g_card_ids[1] = "cid:11bb";
            st_STATE_SERVICES services{};
            services.card_identity = test_card_identity;
            state_set_services(&services);
            Cards(1, 1, 0);
            const std::string d1 = driver_inf ? std::string("Kim\r\n") : kim;
            m_root.write(old_card, d1);
            auto start = [&] {
                GetGlobalSystem()->SetDriverID((const unsigned char*)std::string(60, '\0').data());
                char buf[60];
                return driver_inf ? process_ini_driver(buf, sizeof buf) : process_ini_sdid(buf, sizeof buf);
            };
            if (row == COPY_REFUSED) {
                sim_fault_fail_card("/mnt/mmc1/", EIO, -1);
                EXPECT_EQ(start(), 1);
                EXPECT_EQ(KeptDriverId(), Wide("Kim"));
                continue;
            }
            m_root.write(primary, d1);
            // Marks of cards long gone fill the list to its last bytes: the new mark still counts.
            std::string gone;
            for (int i = 0; gone.size() + 21 <= 4095; i++) gone += "cid:gone" + std::to_string(100 + i) + " sdid.ini\n";
            m_root.write("/mnt/user0/driver_id.stale", gone);
            sim_fault_fail_card("/mnt/mmc0/", EIO, -1);
            if (row == WRITE_REFUSED_THEN_RESTART) sim_fault_fail_writes("/mnt/mmc1/", EIO, -1);
            if (driver_inf)
                update_ini_driver("Lee");
            else
                update_ini_sdid("Lee");
            EXPECT_EQ(KeptDriverId(), Wide("Lee"));
            EXPECT_EQ(m_root.read(old_card), d1) << "the given-up card took the removal";
            if (row == PRIMARY_REPLACED) {
                EXPECT_EQ(m_root.exists(primary), true);
                ::unlink(m_root.host(primary).c_str());
                g_card_ids[1] = "cid:22cc";
            }
            // The copy at the restart goes through: only the card with no role may bring the old ID.
            if (row == WRITE_REFUSED_THEN_RESTART) sim_fault_clear_path_faults_under("/mnt/mmc1/");
            start();
            EXPECT_NE(KeptDriverId(), Wide("Kim")) << "the old driver ID came back";
        }
    }
    sim_fault_disable();
}

}  // namespace
