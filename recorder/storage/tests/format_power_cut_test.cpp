// A power cut at every write point of the format path (the NAND flags, the backup into RAM, the
// format program itself, the restore): the following starts probe the card and handle it, with
// no endless restarts, and the NAND settings are never touched.
#include <string>

#include "format_fixture.h"
#include "power_cut_sweep.h"

namespace {

class FormatPowerCutTest : public FormatTest {
protected:
    FormatPowerCutTest() { root.mkdirs("/mnt/user0"); }

    void prepare(int model, bool manual) {
        set_model(model);
        wipe("/mnt/mmc0");
        wipe("/tmp");
        wipe("/mnt/user0/corrupted_sd0");
        wipe("/mnt/user0/corrupted_sd1");
        unlink(root.host("/sim/sbin.log").c_str());
        formatted_card(0);
        root.write("/mnt/mmc0/config/setting.ini", "[SYSTEM]\nAUTOFORMAT=1\n");
        root.write("/mnt/mmc0/log/system.log", std::string(3000, 'L'));
        root.write("/mnt/mmc0/driver.inf", "driver");
        if (!manual) wipe("/mnt/mmc0/driving");  // a probe error: automatic format
        start();
        if (manual) GetGlobalSystem()->SetSDFormat(1);
    }

    // Starts until the recorder runs on; the number of starts that ended in a restart.
    int run_starts() {
        int restarts = 0;
        for (; restarts < 6; restarts++) {
            boot_mount();
            start();
            SD_Format_Process();
            if (!terminated()) break;
        }
        return restarts;
    }

    void sweep(int model, bool manual) {
        int cut_mid_format = 0;
        uint64_t points = sweep_power_cuts([&] { prepare(model, manual); }, [] { SD_Format_Process(); },
                                           [&](uint64_t k) {
                                               SCOPED_TRACE(k);
                                               // The cut came while the card was being formatted.
                                               if (root.read("/sim/card/mmc0.conf").find("fstype none") !=
                                                   std::string::npos)
                                                   cut_mid_format++;
                                               int restarts = run_starts();
                                               EXPECT_LE(restarts, 3);
                                               EXPECT_FALSE(terminated());
                                               EXPECT_EQ(root.read(kNandSettings), kNandSettingsText);
                                               if (IsSupportAutoFormat()) {
                                                   // A card left broken is formatted until it works.
                                                   EXPECT_EQ(SD_get_diskMgr()->useable_count, 1);
                                                   EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));
                                               }
                                           },
                                           2);
        EXPECT_GT(points, 10u);
        EXPECT_GT(cut_mid_format, 0);
    }
};

TEST_F(FormatPowerCutTest, AutomaticFormat) { sweep(MODEL_RZ6, false); }
TEST_F(FormatPowerCutTest, ManualFormatOnAnAutomaticFormatModel) { sweep(MODEL_KL6100, true); }
// Without automatic format a card a cut left broken stays unused (the unmountable one is
// powered off), and the recorder still runs.
TEST_F(FormatPowerCutTest, ManualFormatWithMiniPlayer) { sweep(MODEL_PAVON, true); }

}  // namespace
