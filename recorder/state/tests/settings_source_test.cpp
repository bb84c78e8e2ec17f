/*
 * Exercises the choice of the settings file at start and its storing in NAND, on a file tree under
 * a test root. The calls follow the boot order: check_firmware_fixedVendor rebuilds /tmp/system
 * and puts the default file there, load_config_dr picks a card, NAND or default file and keeps a
 * run-time copy in loading_info, and Config_NAND_Update then carries out the store. The tests
 * plant files whose TAG line tells them apart, then look at the resulting files, the log, SYS and
 * the source number in the global register. That number is 1 for a card, 2 for NAND and 3 for the
 * firmware default.
 */
#include "settings_source.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "config_source_fixture.h"
#include "dr_log.h"
#include "model.h"
#include "sim_fault.h"

namespace {

// Read-only cards as the card manager reports them.
int g_ro_count = -1;
// Index 0 belongs to /mnt/mmc0 and index 1 to /mnt/mmc1, as the read-only rows of the selection
// table show.
bool g_ro_slot[2] = {false, false};
int RoCount() {
    return g_ro_count;
}
// The range is tested before the array is indexed, so a slot outside 0 and 1 is reported as not
// read-only.
int RoSlot(int slot) {
    return slot >= 0 && slot < 2 && g_ro_slot[slot] ? 1 : 0;
}
// The callback's char arguments are widened to int here, so that a record compares directly with
// std::make_tuple(0, 0, 2, 1) and prints as numbers.
std::vector<std::tuple<int, int, int, int>> g_source_cfg_updates;
void RecordSourceCfgUpdate(unsigned char item, unsigned char origin, unsigned char target, char result) {
    g_source_cfg_updates.emplace_back(item, origin, target, result);
}

// Settings("nand") gives "[INFO]\r\nTAG=nand\r\n". The [CONFIG] section is added just when
// requests are passed, and these must bring their own line ends.
std::string Settings(const std::string& tag, const std::string& config = "") {
    std::string s = "[INFO]\r\nTAG=" + tag + "\r\n";
    if (!config.empty()) s += "[CONFIG]\r\n" + config;
    return s;
}

class SettingsSourceTest : public ConfigRootTest {
protected:
    // Table tests also call this by hand before a row, so it has to reset the globals that an
    // earlier row may have changed. Files planted by that row stay and are removed by the test
    // itself.
    void SetUp() override {
        ConfigRootTest::SetUp();
        // A zeroed record lets the tests recognise applied defaults: overwrite and
        // channel[0].enable read 1 after a load and cannot be left over from here or from an
        // earlier row.
        memset(&SYS, 0, sizeof SYS);
        model_init();
        g_ro_count = -1;
        g_ro_slot[0] = g_ro_slot[1] = false;
        g_source_cfg_updates.clear();
        st_STATE_SERVICES services = {};
        services.sd_card_count = RoCount;
        services.sd_check_ro_mount = RoSlot;
        services.log_cfg_update = RecordSourceCfgUpdate;
        state_set_services(&services);
        // The vendor step needs this file: without a vendor file to use and without this one it
        // returns -1, as the end of VendorAndDefaultFile shows.
        m_root.write("/opt/app/default_config/setting.ini", Settings("base"));
        m_root.write("/proc/orva_model", "ZN3300\n");
    }
    std::string LoadPath() {
        // The buffer is zeroed and has one byte beyond ID_TEXT_LEN, so a path of up to that many
        // characters stays terminated.
        char path[ID_TEXT_LEN + 1] = {};
        GetGlobalSystem()->GetLoadConfigPath(path);
        return path;
    }
    int Source() { return GetGlobalRegister()->config_source.load(); }
};

TEST_F(SettingsSourceTest, VendorAndDefaultFile) {
    // Vendor files exist for 23 and 42 alone. The rows with code 41 and 24 therefore keep their
    // code but get the base file.
    m_root.write("/opt/app/default_config/2300.ini", Settings("nvk"));
    m_root.write("/opt/app/default_config/4200.ini", Settings("mw4200d"));
    struct Case {
        const char* vendor_ini;  // null: no vendor.ini
        const char* model;
        // The vendor text is a hundred times the code: "2300" gives 23. A code that is not known,
        // such as 30 from "3000", and a text that does not parse, such as "xx", both end as 0.
        int fixed;
        int code;
        const char* default_tag;
        const char* log;
    } cases[] = {
        {"2300", "ZN3300\n", 23, 23, "nvk", "====== FIXED VENDOR 23, DEFAULT VENDOR 23, NVK ======"},
        {"4100", "ZN3300\n", 41, 41, "base",
         "default config of UNKNOWN is not ready. use base default-config."},
        {"3000", "ZN3300\n", 0, 0, "base", "====== INVALID FIXED VENDOR(30), Set VENDOR zero ======"},
        {"4200\n", "PAVON\n", 42, 42, "mw4200d", "H/W CHECK : PAVNO or MW4200T"},
        {"xx", "ZN3300\n", 0, 0, "base", "fixed vendor exist. but cant parsing."},
        {nullptr, "PAVON board\n", 24, 24, "base", "HW PAVON, fw default set MW4200T"},
        {nullptr, "ZN3300T\n", 0, 0, "base", "fixed vendor not exist"},
    };
    // The rows share one SYS without a reset, so the vendor step has to write its results even
    // when they are 0: the "3000" row would otherwise still show the 41 of the row before it.
    for (const Case& c : cases) {
        if (c.vendor_ini)
            m_root.write("/opt/app/vendor.ini", c.vendor_ini);
        else
            ::unlink(m_root.host("/opt/app/vendor.ini").c_str());
        m_root.write("/proc/orva_model", c.model);
        // A file left from an earlier run must be gone afterwards, which shows that the tree is
        // built anew and not just filled up.
        m_root.write("/tmp/system/loading_info/stale", "old run");
        // The capture is opened per row, so a message logged for an earlier row cannot satisfy
        // this one.
        CLogCapture logs;
        ASSERT_EQ(check_firmware_fixedVendor(), 0) << c.log;
        EXPECT_EQ(SYS.usr_cfg.fixed_vendor, c.fixed) << c.log;
        EXPECT_EQ(SYS.usr_cfg.vendor_code, c.code) << c.log;
        EXPECT_EQ(SYS.usr_cfg.vendor_option, 0);
        EXPECT_EQ(m_root.read("/tmp/system/default/setting.ini"), Settings(c.default_tag)) << c.log;
        EXPECT_TRUE(logs.Contains(c.log)) << c.log;
        EXPECT_FALSE(m_root.exists("/tmp/system/loading_info/stale"));
        EXPECT_EQ(Mode("/tmp/system"), 0700u);
        for (const char* sub : {"default", "nand_store_req", "loading_info", "etc"})
            EXPECT_TRUE(m_root.exists(std::string("/tmp/system/") + sub)) << sub;
    }
    ::unlink(m_root.host("/opt/app/default_config/setting.ini").c_str());
    // Code 30 is turned to zero, so the base file is the one wanted, and that has just been
    // deleted. The vendor files 2300.ini and 4200.ini are still there but do not help.
    m_root.write("/opt/app/vendor.ini", "3000");
    CLogCapture logs;
    EXPECT_EQ(check_firmware_fixedVendor(), -1);
    EXPECT_TRUE(logs.Contains("system err : default config none!!!(/opt/app/default_config/setting.ini)"));
}

// When /tmp/system is a link to another folder, the vendor step must replace the link by a real
// directory, without deleting from the link's target or creating anything in it.
TEST_F(SettingsSourceTest, SystemTreeReplacesPlantedLink) {
    m_root.write("/tmp/planted/keep", "mine");
    ASSERT_EQ(::symlink(m_root.host("/tmp/planted").c_str(), m_root.host("/tmp/system").c_str()), 0);
    ASSERT_EQ(check_firmware_fixedVendor(), 0);
    EXPECT_EQ(m_root.read("/tmp/planted/keep"), "mine");
    EXPECT_FALSE(m_root.exists("/tmp/planted/default"));
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report a directory even if the
    // link were still in place.
    ASSERT_EQ(::lstat(m_root.host("/tmp/system").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// One start: selection at load, then the NAND store step of the boot backup.
struct Selection {
    const char* name;
    // This is not a count: 1 puts a card in P1, 2 puts one in P2 and 0 means no writable card.
    int cards;          // writable cards in the global state (P1 mmc0, P2 mmc1)
    const char* card0;  // settings text of /mnt/mmc0/config/setting.ini (null: none)
    const char* card1;
    bool nand;     // /mnt/user0/config/setting.ini holds "nand"
    int ro_count;  // card manager's count for the read-only check
    bool ro0, ro1;
    // The text "0" or "1" is appended to "/mnt/mmc" to form the path; null means that neither card
    // has the file.
    const char* master;      // card holding config/master.ini
    int source;              // after load
    const char* loaded;      // tag of the loaded file
    // It differs from source in the rows that store: the card's file is loaded as source 1, and
    // once NAND holds the same settings the source becomes 2.
    int source_after;        // after the NAND store step
    const char* nand_after;  // tag in the NAND file afterwards (null: no file)
    bool card0_after;        // mmc0's setting.ini still there
    const char* log;
};

TEST_F(SettingsSourceTest, SelectionTable) {
    const std::string store = "CONFIG_STORE_ENABLE=1\r\n";
    const std::string del = "CONFIG_SD_DELETE=1\r\n";
    const std::string reset = "CONFIG_NAND_RESET=1\r\n";
    const std::string card = Settings("card0");
    const std::string card_store = Settings("card0", store);
    const std::string card_store_delete = Settings("card0", store + del);
    const std::string card_delete = Settings("card0", del);
    const std::string card_reset = Settings("card0", reset);
    // This text carries the three requests together for the read-only row, where they must be
    // rejected: nothing appears in NAND, the card's file stays and the source remains 1.
    const std::string card_all = Settings("card0", store + del + reset);
    const std::string card1 = Settings("card1");
    // When a card and NAND both hold a file, the card wins if it asks for a store or a NAND reset;
    // a delete request alone is not enough and NAND is loaded. A delete takes effect just together
    // with a store. A reset empties NAND without storing, so the source stays 1. Of two read-only
    // cards the one with master.ini is taken, and without it the firmware default is used.
    const Selection cases[] = {
        {"card and NAND without CONFIG", 1, card.c_str(), nullptr, true, -1, false, false, nullptr, 2, "nand",
         2, "nand", true, "Config Detected [SD card], [NAND]"},
        {"card alone", 1, card.c_str(), nullptr, false, -1, false, false, nullptr, 1, "card0", 1, nullptr,
         true, "Config: NAND Config Upload [No]"},
        {"store", 1, card_store.c_str(), nullptr, true, -1, false, false, nullptr, 1, "card0", 2, "card0",
         true, "NAND CONFIG SAME CHECK:       [YES,SKIP]"},
        {"store and delete", 1, card_store_delete.c_str(), nullptr, true, -1, false, false, nullptr, 1,
         "card0", 2, "card0", false, "Config: SD Config remove [Yes]"},
        {"delete alone with NAND", 1, card_delete.c_str(), nullptr, true, -1, false, false, nullptr, 2,
         "nand", 2, "nand", true, "Load Config from NAND, /mnt/user0"},
        {"delete alone without NAND", 1, card_delete.c_str(), nullptr, false, -1, false, false, nullptr, 1,
         "card0", 1, nullptr, true, "Config: NAND Config Upload [No]"},
        {"NAND reset", 1, card_reset.c_str(), nullptr, true, -1, false, false, nullptr, 1, "card0", 1,
         nullptr, true, "Config Detected [SD card] with NAND Clean"},
        {"P2 card", 2, nullptr, card1.c_str(), false, -1, false, false, nullptr, 1, "card1", 1, nullptr, true,
         "SD Config Detected. /mnt/mmc1"},
        {"NAND alone", 0, nullptr, nullptr, true, -1, false, false, nullptr, 2, "nand", 2, "nand", true,
         "NAND Config Detected. /mnt/user0/config/setting.ini"},
        {"read-only card with all requests", 0, card_all.c_str(), nullptr, false, 1, true, false, nullptr, 1,
         "card0", 1, nullptr, true, "RO-Config Strore checked.              [Reject]"},
        {"read-only card in slot 1", 0, nullptr, card1.c_str(), false, 1, false, true, nullptr, 1, "card1", 1,
         nullptr, true, "Config Detected [ReadOnly SD card]"},
        {"two read-only cards, master on mmc1", 0, card.c_str(), card1.c_str(), false, 2, true, true, "1", 1,
         "card1", 1, nullptr, true, "Load Config from SD, mmc1"},
        {"two read-only cards, master on mmc0", 0, card.c_str(), card1.c_str(), false, 2, true, true, "0", 1,
         "card0", 1, nullptr, true, "Load Config from SD, mmc0"},
        {"two read-only cards without master", 0, card.c_str(), card1.c_str(), false, 2, true, true, nullptr,
         3, "base", 3, nullptr, true, "Now load default config in firmware"},
        {"writable card mounted but not read-only", 0, card.c_str(), nullptr, false, 1, false, false, nullptr,
         3, "base", 3, nullptr, true, "Default Config Check       [OK]"},
    };
    for (const Selection& c : cases) {
        SetUp();  // fresh state per row (the root is shared; files are reset below)
        // Files left by the previous row would change the choice. Unlinking a path that is not
        // there simply fails, which is fine here.
        for (const char* f :
             {"/mnt/mmc0/config/setting.ini", "/mnt/mmc1/config/setting.ini", "/mnt/user0/config/setting.ini",
              "/mnt/mmc0/config/master.ini", "/mnt/mmc1/config/master.ini"})
            ::unlink(m_root.host(f).c_str());
        Cards(c.cards, 0, 1);
        if (c.card0) m_root.write("/mnt/mmc0/config/setting.ini", c.card0);
        if (c.card1) m_root.write("/mnt/mmc1/config/setting.ini", c.card1);
        if (c.nand) m_root.write("/mnt/user0/config/setting.ini", Settings("nand"));
        // The file is written empty, so its presence alone marks the master card.
        if (c.master) m_root.write(std::string("/mnt/mmc") + c.master + "/config/master.ini", "");
        g_ro_count = c.ro_count;
        g_ro_slot[0] = c.ro0;
        g_ro_slot[1] = c.ro1;
        // This must run before the load, because it creates the default copy that a row with
        // source 3 falls back to.
        ASSERT_EQ(check_firmware_fixedVendor(), 0) << c.name;
        // One capture spans the load and the NAND step, as the expected message may come from
        // either of them.
        CLogCapture logs;
        EXPECT_EQ(load_config_dr(&SYS), c.source) << c.name;
        EXPECT_EQ(Source(), c.source) << c.name;
        const std::string loaded = m_root.read("/tmp/system/loading_info/setting.ini");
        EXPECT_NE(loaded.find(std::string("TAG=") + c.loaded), std::string::npos) << c.name << ": " << loaded;
        // In the "store" row the load has already written NAND, so this step finds equal files and
        // logs [YES,SKIP], yet still moves the source from 1 to 2.
        Config_NAND_Update();
        EXPECT_EQ(Source(), c.source_after) << c.name;
        if (c.nand_after) {
            EXPECT_NE(m_root.read("/mnt/user0/config/setting.ini").find(std::string("TAG=") + c.nand_after),
                      std::string::npos)
                << c.name;
        } else {
            EXPECT_FALSE(m_root.exists("/mnt/user0/config/setting.ini")) << c.name;
        }
        // Rows without a file on mmc0 also hold card0_after = true, so the check must be skipped
        // for them.
        if (c.card0) {
            EXPECT_EQ(m_root.exists("/mnt/mmc0/config/setting.ini"), c.card0_after) << c.name;
        }
        EXPECT_TRUE(logs.Contains(c.log)) << c.name;
        // The load order is the same whichever source was chosen, so it is checked for each row.
        EXPECT_EQ(SYS.usr_cfg.load_order[0], 4);
        EXPECT_EQ(SYS.usr_cfg.load_order[3], 1);
        EXPECT_EQ(SYS.usr_cfg.channel_loaded, 1);
    }
}

// Takes away the superuser's override of file permissions for the scope (this thread), so a file
// without permissions cannot be opened, as on a card whose file the system cannot read.
class NoFileOverride {
public:
    NoFileOverride() {
        // Without superuser rights the file permissions are expected to apply already, and
        // m_active stays false so that the destructor changes nothing.
        if (geteuid() != 0) return;
        // Version 3 of the interface uses two data structs for the 64 capability bits, hence the
        // arrays of 2. A pid of 0 means the calling thread.
        m_head.version = _LINUX_CAPABILITY_VERSION_3;
        m_head.pid = 0;
        if (syscall(SYS_capget, &m_head, m_saved) != 0) return;
        __user_cap_data_struct reduced[2];
        memcpy(reduced, m_saved, sizeof reduced);
        // Both capabilities are numbered below 32, so their bits are in the first struct. Both
        // must go, since either one alone lets the superuser read a file without permissions. The
        // permitted set is left as it is, which allows the destructor to raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = syscall(SYS_capset, &m_head, reduced) == 0;
    }
    ~NoFileOverride() {
        // The restore is done just when the reduction succeeded; otherwise m_saved may not hold
        // what the thread had.
        if (m_active) syscall(SYS_capset, &m_head, m_saved);
    }

private:
    __user_cap_header_struct m_head = {};
    __user_cap_data_struct m_saved[2] = {};
    bool m_active = false;
};

// A settings file of a million keys: far above any valid file, refused on its size alone.
std::string MillionKeys() {
    std::string s = "[DEVICE]\r\n";
    // A line such as "K0000001=1\r\n" is 12 bytes, so the text comes to 12000010 bytes with the
    // section line. The 13 million reserved hold it without growing the string.
    s.reserve(13u * 1000000u);
    char line[32];
    for (int i = 0; i < 1000000; i++) {
        snprintf(line, sizeof line, "K%07d=1\r\n", i);
        s += line;
    }
    return s;
}

// The chosen file exists but cannot be loaded: without read permission, a directory in its
// place (it opens, but every read fails), far too large, or, for the vendor default, a copy into
// /tmp/system that fails. The next source is taken as if it were missing; when even the
// firmware's file cannot be read, every key takes its default. With a card present, anything
// but a card or NAND file makes the supervision loop raise the card-error bit 32, and source 3
// lights the default-settings LED.
TEST_F(SettingsSourceTest, UnreadableFileFallsThroughToTheNextSource) {
    // The first, second and third kinds spoil the file itself. The last leaves the files alone and
    // makes writes fail while the vendor step copies the default.
    enum How { kNoPermission, kDirectory, kHuge, kCopyFails };
    struct Case {
        const char* name;
        bool card, nand, default_readable;
        How how;
        // For kCopyFails this is the folder whose writes fail; in the other rows it is the file to
        // spoil.
        const char* unreadable;
        int source;
        const char* loaded;  // tag of the loaded file (null: none, every key's default)
        // When the copy into /tmp/system fails, the firmware's own file is loaded from /opt/app.
        // When the copy was made and spoiled later, the path stays the one in /tmp/system and the
        // keys take their defaults.
        const char* path;
    } cases[] = {
        {"card unreadable, NAND", true, true, true, kNoPermission, "/mnt/mmc0/config/setting.ini", 2, "nand",
         "/mnt/user0/config/setting.ini"},
        {"card unreadable, no NAND", true, false, true, kNoPermission, "/mnt/mmc0/config/setting.ini", 3, "base",
         "/tmp/system/default/setting.ini"},
        {"NAND unreadable next to a card", true, true, true, kNoPermission, "/mnt/user0/config/setting.ini", 1,
         "card0", "/mnt/mmc0/config/setting.ini"},
        {"NAND unreadable", false, true, true, kNoPermission, "/mnt/user0/config/setting.ini", 3, "base",
         "/tmp/system/default/setting.ini"},
        {"default unreadable", false, false, false, kNoPermission, "/tmp/system/default/setting.ini", 3, nullptr,
         "/tmp/system/default/setting.ini"},
        {"card file a directory, NAND", true, true, true, kDirectory, "/mnt/mmc0/config/setting.ini", 2, "nand",
         "/mnt/user0/config/setting.ini"},
        {"card file a directory, no NAND", true, false, true, kDirectory, "/mnt/mmc0/config/setting.ini", 3,
         "base", "/tmp/system/default/setting.ini"},
        {"NAND file a directory next to a card", true, true, true, kDirectory, "/mnt/user0/config/setting.ini",
         1, "card0", "/mnt/mmc0/config/setting.ini"},
        {"NAND file a directory", false, true, true, kDirectory, "/mnt/user0/config/setting.ini", 3, "base",
         "/tmp/system/default/setting.ini"},
        {"default copy a directory", false, false, true, kDirectory, "/tmp/system/default/setting.ini", 3,
         nullptr, "/tmp/system/default/setting.ini"},
        {"firmware default a directory", false, false, true, kDirectory, "/opt/app/default_config/setting.ini",
         3, nullptr, "/opt/app/default_config/setting.ini"},
        {"default copy fails", false, false, true, kCopyFails, "/tmp/system/default/", 3, "base",
         "/opt/app/default_config/setting.ini"},
        {"card file of a million keys", true, false, true, kHuge, "/mnt/mmc0/config/setting.ini", 3, "base",
         "/tmp/system/default/setting.ini"},
        {"NAND file of a million keys next to a card", true, true, true, kHuge, "/mnt/user0/config/setting.ini",
         1, "card0", "/mnt/mmc0/config/setting.ini"},
    };
    // The text is built once, outside the loop, because it is about 12 MB long.
    const std::string huge = MillionKeys();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // An earlier row may have left a directory where a file belongs, so both unlink and rmdir
        // are tried; the one that does not fit fails without effect.
        for (const char* f : {"/mnt/mmc0/config/setting.ini", "/mnt/user0/config/setting.ini",
                              "/opt/app/default_config/setting.ini"}) {
            ::unlink(m_root.host(f).c_str());
            ::rmdir(m_root.host(f).c_str());
        }
        // SetUp wrote this file, but the loop above has just removed it again.
        m_root.write("/opt/app/default_config/setting.ini", Settings("base"));
        Cards(c.card ? 1 : 0, 0, 1);
        if (c.card) m_root.write("/mnt/mmc0/config/setting.ini", Settings("card0"));
        if (c.nand) m_root.write("/mnt/user0/config/setting.ini", Settings("nand"));
        // rfind with position 0 tests for a prefix. The firmware's file must be spoiled before the
        // vendor step reads it, while a copy in /tmp/system must be spoiled afterwards, because
        // that step rebuilds the tree.
        const bool before_vendor = std::string(c.unreadable).rfind("/opt/", 0) == 0;
        // For kNoPermission and kCopyFails this does nothing; those are handled separately, around
        // the vendor step.
        auto spoil = [&] {
            if (c.how == kDirectory) {
                ::unlink(m_root.host(c.unreadable).c_str());
                m_root.mkdirs(c.unreadable);
            } else if (c.how == kHuge) {
                m_root.write(c.unreadable, huge);
            }
        };
        if (before_vendor) spoil();
        // The failing writes are limited to the vendor step, which must still return 0, and are
        // switched off before the load.
        if (c.how == kCopyFails) sim_fault_fail_writes(c.unreadable, EIO, -1);
        ASSERT_EQ(check_firmware_fixedVendor(), 0);
        sim_fault_disable();
        if (!before_vendor) spoil();
        // The mode is changed after the vendor step, since the default copy does not exist
        // earlier.
        if (c.how == kNoPermission) ::chmod(m_root.host(c.unreadable).c_str(), 0);
        int source;
        {
            // The inner scope ends right after the load, so the checks and the clean-up run with
            // the saved capabilities again.
            NoFileOverride no_override;
            source = load_config_dr(&SYS);
        }
        if (c.how == kNoPermission) ::chmod(m_root.host(c.unreadable).c_str(), 0644);
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(Source(), c.source);
        EXPECT_EQ(LoadPath(), c.path);
        EXPECT_EQ(SYS.usr_cfg.overwrite, 1);  // a key's default, not a zeroed record
        EXPECT_EQ(SYS.usr_cfg.channel[0].enable, 1);
        EXPECT_EQ(SYS.usr_cfg.channel_loaded, 1);
        const std::string loaded = m_root.read("/tmp/system/loading_info/setting.ini");
        if (c.loaded) {
            EXPECT_NE(loaded.find(std::string("TAG=") + c.loaded), std::string::npos) << loaded;
        } else {
            // No settings file was read, so the run-time copy must be missing or free of a TAG
            // line.
            EXPECT_EQ(loaded.find("TAG="), std::string::npos) << loaded;
        }
        ::rmdir(m_root.host(c.unreadable).c_str());
    }
}

TEST_F(SettingsSourceTest, StoreRecordsAndPaths) {
    Cards(1, 0);
    m_root.write("/mnt/mmc0/config/setting.ini", Settings("card0", "CONFIG_STORE_ENABLE=1\r\n"));
    ASSERT_EQ(check_firmware_fixedVendor(), 0);
    EXPECT_EQ(load_config_dr(&SYS), 1);
    EXPECT_EQ(LoadPath(), "/mnt/mmc0/config/setting.ini");
    // Stored once at load already (the NAND folder was made by an earlier start).
    m_root.mkdirs("/mnt/user0/config");
    ::unlink(m_root.host("/mnt/user0/config/setting.ini").c_str());
    // With its NAND file removed, this step cannot skip the store as already done and has to write
    // the file again.
    Config_NAND_Update();
    EXPECT_EQ(LoadPath(), "/mnt/user0/config/setting.ini");
    ASSERT_EQ(g_source_cfg_updates.size(), 1u);
    // The last number is the result: 1 for this completed store, against 0 in
    // FailedStoreKeepsCardFile.
    EXPECT_EQ(g_source_cfg_updates[0], std::make_tuple(0, 0, 2, 1));
    EXPECT_EQ(m_root.read("/mnt/user0/config/setting.ini"), m_root.read("/mnt/mmc0/config/setting.ini"));
    // Both the stored file and the run-time copy are readable and writable by their owner alone.
    EXPECT_EQ(Mode("/mnt/user0/config/setting.ini"), 0600u);
    EXPECT_EQ(Mode("/tmp/system/loading_info/setting.ini"), 0600u);
}

// Until the card manager exists no card is known to be read-only: the selection goes on to the
// firmware default and says why.
TEST_F(SettingsSourceTest, ReadOnlyCheckWithoutCardManager) {
    // Passing null takes away the callbacks that SetUp registered. As no writable card is declared
    // either, the file on mmc0 is not considered and source 3 is expected.
    state_set_services(nullptr);
    m_root.write("/mnt/mmc0/config/setting.ini", Settings("card0"));
    ASSERT_EQ(check_firmware_fixedVendor(), 0);
    CLogCapture logs;
    EXPECT_EQ(load_config_dr(&SYS), 3);
    EXPECT_TRUE(logs.Contains("no card manager record: read-only cards are not checked"));
}

// The card's file may be deleted just after a store that succeeded. Here both are requested and
// the store fails, so the file must survive.
TEST_F(SettingsSourceTest, FailedStoreKeepsCardFile) {
    Cards(1, 0);
    m_root.write("/mnt/mmc0/config/setting.ini",
                 Settings("card0", "CONFIG_STORE_ENABLE=1\r\nCONFIG_SD_DELETE=1\r\n"));
    ASSERT_EQ(check_firmware_fixedVendor(), 0);
    EXPECT_EQ(load_config_dr(&SYS), 1);
    // The run-time copy is gone and NAND still holds older settings: the store cannot happen.
    ::unlink(m_root.host("/tmp/system/loading_info/setting.ini").c_str());
    // Different content in NAND keeps the comparison of the two files from skipping the copy, so
    // the missing run-time copy is really needed.
    m_root.write("/mnt/user0/config/setting.ini", Settings("nand"));
    CLogCapture logs;
    Config_NAND_Update();
    EXPECT_TRUE(logs.Contains("NAND CONFIG COPY:       [FAIL]"));
    EXPECT_TRUE(m_root.exists("/mnt/mmc0/config/setting.ini"));
    ASSERT_EQ(g_source_cfg_updates.size(), 1u);
    EXPECT_EQ(g_source_cfg_updates[0], std::make_tuple(0, 0, 2, 0));
    // The card's settings stay the loaded ones; NAND was not made their source.
    EXPECT_EQ(Source(), 1);
    EXPECT_EQ(LoadPath(), "/mnt/mmc0/config/setting.ini");
}

// Not even the default file is there: the recorder runs on every key's default, never on a
// zeroed record (its channels off), and shows that it runs on default settings.
TEST_F(SettingsSourceTest, NoFileAtAllRunsOnEveryKeysDefault) {
    // The vendor step comes first because it creates the default copy, which is then removed to
    // leave the load without a source.
    ASSERT_EQ(check_firmware_fixedVendor(), 0);
    ::unlink(m_root.host("/tmp/system/default/setting.ini").c_str());
    CLogCapture logs;
    EXPECT_EQ(load_config_dr(&SYS), 3);
    EXPECT_TRUE(logs.Contains("Default Config Check       [FAIL]"));
    EXPECT_EQ(SYS.usr_cfg.channel_loaded, 1);
    EXPECT_EQ(SYS.usr_cfg.channel[0].enable, 1);
    EXPECT_EQ(SYS.usr_cfg.overwrite, 1);
}

// A power cut at any write of a settings store (the copy at load and the one at the boot
// backup) must leave a whole settings file in NAND: the old one or the new one.
TEST_F(SettingsSourceTest, PowerCutDuringStoreNeverLosesNandSettings) {
    // The requests combine store, reset and delete, so the old NAND file and the card's file are
    // both due to go. The 20000 semicolons make the new file much longer than the old one, so a
    // partly written file matches neither.
    const std::string fresh =
        Settings("card0", "CONFIG_STORE_ENABLE=1\r\nCONFIG_NAND_RESET=1\r\nCONFIG_SD_DELETE=1\r\n") +
        std::string(20000, ';') + "\r\n";
    const std::string old = Settings("nand");
    const uint64_t points = sweep_power_cuts(
        [&] {
            // The setup writes both files back, since a previous run may have replaced the one in
            // NAND and deleted the one on the card.
            SetUp();
            Cards(1, 0);
            m_root.write("/mnt/mmc0/config/setting.ini", fresh);
            m_root.write("/mnt/user0/config/setting.ini", old);
            ASSERT_EQ(check_firmware_fixedVendor(), 0);
        },
        [&] {
            load_config_dr(&SYS);
            Config_NAND_Update();
        },
        [&](uint64_t k) {
            // The whole text is compared, so an empty, missing or shortened file fails as well as
            // a mixed one.
            const std::string nand = m_root.read("/mnt/user0/config/setting.ini");
            EXPECT_TRUE(nand == old || nand == fresh)
                << "cut at write " << k << ", NAND holds " << nand.size();
            // The card's file goes only once NAND holds the new settings.
            if (nand != fresh) {
                EXPECT_TRUE(m_root.exists("/mnt/mmc0/config/setting.ini")) << "cut at write " << k;
            }
        },
        2);
    EXPECT_GT(points, 2u);  // the sweep reached a store that completed
}

TEST_F(SettingsSourceTest, StorageKindProbe) {
    char out[64] = "";
    // MTD storage is reported as present without a mount entry, whereas SD needs the line for
    // /mnt/mmc0 written to /proc/mounts below.
    EXPECT_EQ(check_ini_storage(CFG_PATH_TYPE_MTD), 1);
    EXPECT_EQ(check_ini_storage(CFG_PATH_TYPE_DEFAULT), 0);
    EXPECT_EQ(check_ini_storage(CFG_PATH_TYPE_SD), 0);
    m_root.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/mmc0 vfat rw 0 0\n");
    EXPECT_EQ(check_ini_storage(CFG_PATH_TYPE_SD), 1);
    // A mounted card is not enough: the result stays 0 until the file exists. It is looked up
    // directly on the card here, not in its config folder, and its path is returned in out.
    EXPECT_EQ(check_setting_ini(CFG_PATH_TYPE_SD, out), 0);
    m_root.write("/mnt/mmc0/setting.ini", "x");
    EXPECT_EQ(check_setting_ini(CFG_PATH_TYPE_SD, out), 1);
    EXPECT_STREQ(out, "/mnt/mmc0/setting.ini");
    EXPECT_EQ(check_setting_ini(CFG_PATH_TYPE_HDD, out), 0);
}

}  // namespace
