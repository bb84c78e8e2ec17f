/*
 * Runs SD_probe() against simulated cards and checks what it concludes about the two slots. A test
 * sets up cards, mount entries or the restart count, then calls probe(), which clears the old
 * error bits, runs the probe and hands back the record; the same verdicts are also read from the
 * global system and status objects. A card whose device does not appear leads to a counted
 * restart, which calls record_exit() here, so the tests can see it and go on. The last test drives
 * mount, unmount and remount from the probed record.
 */
#include <string.h>

#include "board.h"

#include "dr_log.h"
#include "global_data.h"
#include "model.h"
#include "sd_card.h"
#include "sim_fault.h"
#include "storage_fixture.h"

namespace {
// record_exit() has no test object to write to, so the count lives at file level. Because it
// returns, SD_probe() runs on after a requested restart instead of ending the process.
int g_exits = 0;
void record_exit(int) { g_exits++; }

class SdProbeTest : public StorageTest {
protected:
    SdProbeTest() {
        SD_set_reboot_exit(record_exit);
        g_exits = 0;
        root.mkdirs("/mnt/user0");
    }
    ~SdProbeTest() override { SD_set_reboot_exit(nullptr); }
    stSDInfo_t* probe() {
        // The scenario table compares the error masks as whole values, so bits from the probe
        // before would spoil the next row.
        GetGlobalSystem()->ClearSDError();
        GetGlobalStatus()->ClearSDErrorInfo();
        SD_probe();
        return SD_get_diskMgr();
    }
};

// The probe scenario table: slots as the recorder numbers them, only slot 0 validated.
TEST_F(SdProbeTest, ScenarioTable) {
    struct Case {
        const char* name;
        void (*setup)(SdProbeTest*);
        int usable, p1, valid0, valid1;
        unsigned sd_error;
        uint32_t flags0, info;
    } cases[] = {
        {"no card", [](SdProbeTest*) {}, 0, 0, 0, 0, 0, 0x1, 0},
        {"slot 0 only", [](SdProbeTest* t) { t->formatted_card(0); }, 1, 0, 1, 0, 0, 0, 0},
        {"slot 1 only", [](SdProbeTest*) { sim_card_insert(1, st_SIM_CARD()); }, 1, 1, 0, 1, 0, 0x1, 0},
        {"both", [](SdProbeTest* t) { t->formatted_card(0); t->formatted_card(1); }, 2, 0, 1, 1, 0, 0, 0},
        {"slot 0 write-protected",
         [](SdProbeTest* t) {
             // The write-protect switch gives error 1 but leaves error_flags[0] at 0; a read-only
             // mount gives 8 and sets SD_ERR_NOT_RW there.
             st_SIM_CARD c;
             c.write_protect = true;
             t->formatted_card(0, c);
         },
         0, 0, 0, 0, 1, 0, SD_INFO_SLOT0_RO},
        {"mounted read-only",
         [](SdProbeTest* t) {
             st_SIM_CARD c;
             c.read_only = true;
             t->formatted_card(0, c);
         },
         0, 0, 0, 0, 8, SD_ERR_NOT_RW, SD_INFO_SLOT0_RO},
        {"missing media folder",
         [](SdProbeTest* t) {
             sim_card_insert(0, st_SIM_CARD());
             t->root.mkdirs("/mnt/mmc0/config");
             t->root.mkdirs("/mnt/mmc0/driving");
         },
         0, 0, 0, 0, 64, SD_ERR_NO_MEDIA, SD_INFO_SLOT0_RO},
        {"present, not mounted",
         [](SdProbeTest*) {
             st_SIM_CARD c;
             c.mounted = false;
             sim_card_insert(0, c);
         },
         0, 0, 0, 0, 2, SD_ERR_NOT_MOUNTED, SD_INFO_SLOT0_MOUNT},
        {"card gone under its mount entry (fails mid-probe)",
         [](SdProbeTest* t) {
             // The order matters: the mount entry stays while its folder goes, so the probe still
             // takes the card for mounted and fails later, with error 64 but neither flags nor
             // info.
             t->formatted_card(0);
             t->wipe("/mnt/mmc0");
         },
         0, 0, 0, 0, 64, 0, 0},
        {"below the size limit",
         [](SdProbeTest* t) {
             st_SIM_CARD c;
             c.capacity_kb = 1923828;
             // The small cluster is a second defect of this card, yet flags0 stays 0; ErrorDetails
             // finds both bits in ro_error instead.
             c.cluster = 16384;
             t->formatted_card(0, c);
         },
         0, 0, 0, 0, 64, 0, SD_INFO_SLOT0_RO},
        {"16 KiB clusters",
         [](SdProbeTest* t) {
             st_SIM_CARD c;
             c.cluster = 16384;
             t->formatted_card(0, c);
         },
         0, 0, 0, 0, 64, SD_ERR_CLUSTER, SD_INFO_SLOT0_RO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_card_remove(0);
        sim_card_remove(1);
        wipe("/mnt/mmc0");
        wipe("/mnt/mmc1");
        c.setup(this);
        stSDInfo_t* r = probe();
        EXPECT_EQ(r->useable_count, c.usable);
        EXPECT_EQ(r->p1_idx, c.p1);
        EXPECT_EQ(r->mount[0].valid, c.valid0);
        EXPECT_EQ(r->mount[1].valid, c.valid1);
        EXPECT_EQ(GetGlobalSystem()->GetSDError(), c.sd_error);
        EXPECT_EQ(r->error_flags[0], c.flags0);
        EXPECT_EQ(r->error_info, c.info);
        EXPECT_EQ(GetGlobalSystem()->GetSD_count(), c.usable);
        EXPECT_EQ(GetGlobalSystem()->GetSD_P1_idx(), c.p1);
        // The second index is the other slot, even when no card is in it: p1 = 0 gives 1 and p1 =
        // 1 gives 0.
        EXPECT_EQ(GetGlobalSystem()->GetSD_P2_idx(), c.p1 == 0 ? 1 : 0);
        EXPECT_EQ(GetGlobalSystem()->GetValidSD(), c.usable > 0 ? 1 : 0);
        EXPECT_EQ(GetGlobalStatus()->GetSDProbeComplete(), 1);
        EXPECT_EQ(g_exits, 0);
    }
}

TEST_F(SdProbeTest, ErrorDetails) {
    st_SIM_CARD c;
    c.write_protect = true;
    formatted_card(0, c);
    stSDInfo_t* r = probe();
    EXPECT_EQ(r->mount[0].ro_error, (uint32_t)SD_ERR_SLIDE_LOCK);  // not in error_flags
    EXPECT_EQ(SD_check_ro_mount(r, 0), 1);                         // mounted rw, switch on
    EXPECT_EQ(SD_check_ro_mount(r, 1), 0);

    sim_card_remove(0);
    c = st_SIM_CARD();
    c.capacity_kb = 1923828;
    c.cluster = 16384;
    formatted_card(0, c);
    CLogCapture log;
    r = probe();
    EXPECT_EQ(r->mount[0].ro_error, (uint32_t)(SD_ERR_SMALL | SD_ERR_CLUSTER));
    EXPECT_TRUE(log.Contains("disk size is small(under 4GB)!!"));
    EXPECT_FALSE(log.Contains("CLUSTER SIZE"));

    // Without media/, the folders after it are not tested.
    sim_card_remove(0);
    wipe("/mnt/mmc0");
    formatted_card(0);
    wipe("/mnt/mmc0/media");
    r = probe();
    EXPECT_EQ(r->mount[0].ro_error, (uint32_t)SD_ERR_NO_MEDIA);
}

TEST_F(SdProbeTest, MountPointsAreComparedExactly) {
    // These paths begin with the slots' mount points, /mnt/mmc0 and /mnt/mmc1, so a comparison by
    // prefix would count them as mounted cards.
    root.write("/proc/mounts", "/dev/sda1 /mnt/mmc0x vfat rw 0 0\n/dev/sdb1 /mnt/mmc10 vfat rw 0 0\n");
    stSDInfo_t* r = probe();
    EXPECT_EQ(r->mount_count, 0);
    EXPECT_EQ(r->mount[0].mounted, 0);
}

// A TERM during start-up is not turned into the card rule's restart: no reboot reason, no exit,
// and the restart count is as it was (no count, or one restart already made), so that the next
// start still has its restarts.
TEST_F(SdProbeTest, CardRuleRestartLeavesATermAlone) {
    // The row without a count has to run first, as the other one leaves the count file behind and
    // the check for its absence would fail.
    for (const char* before : {"", "1"}) {
        SCOPED_TRACE(*before ? "one restart made before" : "no restart before");
        GetGlobalRegister()->sys_status = 0;  // no stop from the row before
        if (*before) root.write(REBOOT_BY_MMC, before);
        st_SIM_CARD c;
        c.device = false;
        c.mounted = false;
        sim_card_insert(0, c);
        // The stop must be registered before the probe: it is what makes the card rule refuse, and
        // its reason 3 must not be overwritten.
        ASSERT_TRUE(reg_request_stop(3, STOP_REQ_USER_BREAK));  // what the TERM handler does
        CLogCapture log;
        probe();
        EXPECT_EQ(g_exits, 0);
        EXPECT_EQ(GetGlobalRegister()->terminate_reason, 3);
        EXPECT_TRUE(log.Contains("card rule reboot refused: a stop is under way (terminate_reason 3)"));
        EXPECT_FALSE(log.Contains("Reboot by MMC"));
        if (*before)
            EXPECT_EQ(root.read(REBOOT_BY_MMC), before);
        else
            EXPECT_FALSE(root.exists(REBOOT_BY_MMC));
    }
}

TEST_F(SdProbeTest, DeviceThatDoesNotAppearRestartsAtMostTwice) {
    model_ctx_set_type(MODEL_PAVON);  // a model that powers an unmountable card off
    st_SIM_CARD c;
    c.device = false;
    c.mounted = false;
    sim_card_insert(0, c);
    // The count file carries the state from start to start: none, then 1, then 2, and with 2 found
    // no further exit is asked for.
    probe();
    EXPECT_EQ(g_exits, 1);
    EXPECT_EQ(root.read(REBOOT_BY_MMC), "1");
    EXPECT_EQ(GetGlobalRegister()->sys_status.load(), SYS_STATUS_TERMINATE);
    // The first restart left a stop in sys_status; with it still set the rule would refuse the
    // second one.
    GetGlobalRegister()->sys_status = 0;
    probe();
    EXPECT_EQ(g_exits, 2);
    EXPECT_EQ(root.read(REBOOT_BY_MMC), "2");
    stSDInfo_t* r = probe();  // third start goes on
    EXPECT_EQ(g_exits, 2);
    EXPECT_EQ(r->mount[0].mount_error, (uint32_t)SD_ERR_NOT_MOUNTED);
    EXPECT_EQ(GetGlobalSystem()->GetSDError(), 2u);
    EXPECT_EQ(r->mmc[0].format_reject, 1);  // this model powers an unmountable card off
    EXPECT_EQ(GetGlobalStatus()->GetSDCardPowerOff(), 1);

    sim_card_device_appear(0);  // a start with the device present clears the counter
    ASSERT_EQ(bsp_mount("/dev/mmcblk0p1", "/mnt/mmc0", "vfat", 0, nullptr), 0);
    r = probe();
    EXPECT_FALSE(root.exists(REBOOT_BY_MMC));
    EXPECT_EQ(r->mmc[0].device_detect, 1);
    EXPECT_STREQ(r->mmc[0].device_name, "mmcblk0");
    EXPECT_STREQ(r->partition_name[0], "mmcblk0p1");
    EXPECT_EQ(r->mmc[0].block_size_k, 7800000);
    EXPECT_EQ(r->insert_count, 1);
}

// A count that cannot be written is no restart, and the count already kept stays.
TEST_F(SdProbeTest, RestartCountThatCannotBeWrittenKeepsTheOldCount) {
    model_ctx_set_type(MODEL_PAVON);
    st_SIM_CARD c;
    c.device = false;
    c.mounted = false;
    sim_card_insert(0, c);
    root.write(REBOOT_BY_MMC, "1");
    sim_fault_fail_writes("/mnt/user0", EIO, -1);
    probe();
    sim_fault_disable();
    // An uncounted restart would bring the limit of two no nearer, so none is made. The old 1 must
    // also survive the failed write, so the file cannot be emptied before the new value is stored.
    EXPECT_EQ(g_exits, 0);
    EXPECT_EQ(root.read(REBOOT_BY_MMC), "1");
}

TEST_F(SdProbeTest, SlotMountOperations) {
    formatted_card(0);
    probe();
    ASSERT_EQ(SD_get_IsMounted(0), 1);
    EXPECT_EQ(SD_unmount(0), 0);
    EXPECT_EQ(sim_card_mount_entry(0), 0);
    EXPECT_EQ(SD_get_IsMounted(0), 1);  // the record keeps the slot for the mount back
    EXPECT_EQ(SD_mount(0, 1), 0);
    std::string opts;
    ASSERT_EQ(sim_card_mount_entry(0, &opts), 1);
    EXPECT_EQ(opts, "rw,sync,noexec,noatime,nodiratime");
    // The second argument decides on sync: 1 put it into the options when mounting, 0 takes it out
    // here.
    EXPECT_EQ(SD_remount(0, 0), 0);
    sim_card_mount_entry(0, &opts);
    EXPECT_EQ(opts, "rw,noexec,noatime,nodiratime");
    GetGlobalStatus()->SetForceUnmount(1);
    // The result is 0 although nothing changed, so the options must be read to see the refusal.
    EXPECT_EQ(SD_remount(0, 1), 0);
    sim_card_mount_entry(0, &opts);
    EXPECT_EQ(opts, "rw,noexec,noatime,nodiratime");  // refused during a forced unmount
    EXPECT_EQ(SD_mount(5, 0), 5);
    EXPECT_EQ(SD_mount(1, 0), 0);  // a slot not marked mounted: nothing done
    EXPECT_EQ(sim_card_mount_entry(1), 0);

    // A busy card is retried ten times, then detached.
    g_storage_paused_ms = 0;
    // 100 busy answers outlast the ten tries, so retrying cannot succeed and the detach has to
    // follow; ten tries have nine pauses of 200 ms, 1800 ms in all.
    sim_card_set_umount_busy(0, 100);
    EXPECT_EQ(SD_unmount(0), 0);
    EXPECT_EQ(sim_card_mount_entry(0), 0);
    EXPECT_EQ(g_storage_paused_ms, 9 * 200);

    int mask = 0;
    // The card is counted although it is no longer mounted; bit 0 of the mask is slot 0.
    EXPECT_EQ(SD_Check_CardCount(&mask), 1);
    EXPECT_EQ(mask, 0x01);
}
}  // namespace
