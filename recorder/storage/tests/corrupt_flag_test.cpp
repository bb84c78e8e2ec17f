#include <string>

#include "format_fixture.h"

namespace {

class CorruptFlagTest : public FormatTest {
protected:
    CorruptFlagTest() {
        root.mkdirs("/mnt/user0");
        set_model(MODEL_RZ6);
    }
    std::string ram_flag(int slot = 0) { return root.read("/tmp/system/corrupted_sd" + std::to_string(slot)).substr(0, 1); }
};

TEST_F(CorruptFlagTest, CheckReadsOneLetter) {
    char c = 0;
    EXPECT_EQ(CheckCorruptedSD(CORRUPT_PLACE_NAND, 0, &c), 0);  // missing
    root.write("/mnt/user0/corrupted_sd0", "");
    EXPECT_EQ(CheckCorruptedSD(CORRUPT_PLACE_NAND, 0, &c), -1);  // empty
    root.write("/mnt/user0/corrupted_sd1", "Exyz");
    EXPECT_EQ(CheckCorruptedSD(CORRUPT_PLACE_NAND, 1, &c), 1);
    EXPECT_EQ(c, 'E');
    EXPECT_EQ(CheckCorruptedSD(CORRUPT_PLACE_NAND, 2, &c), -1);
    EXPECT_EQ(CheckCorruptedSD(2, 0, &c), -1);
    char path[64];
    EXPECT_EQ(GetCorruptedSDPath(path, sizeof path, CORRUPT_PLACE_RAM, 1), 0);
    EXPECT_STREQ(path, "/tmp/system/corrupted_sd1");
    EXPECT_EQ(WriteCorruptedSD("/mnt/user0/corrupted_sd1", 7, 'C'), -1);
    EXPECT_EQ(root.read("/mnt/user0/corrupted_sd1"), "Exyz");
}

TEST_F(CorruptFlagTest, CreateGoesToRamInTheKeyWindowThenToNand) {
    set_model(MODEL_RZ6, false);  // AUTOFORMAT off: never a flag
    EXPECT_EQ(CreateCorruptedSD(0), 0);
    EXPECT_FALSE(root.exists("/tmp/system/corrupted_sd0"));
    EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));

    set_model(MODEL_RZ6);
    EXPECT_EQ(CreateCorruptedSD(0), 0);
    EXPECT_EQ(ram_flag(), "C");
    EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));
    EXPECT_EQ(CreateCorruptedSD(2), -1);

    GetGlobalSystem()->SetBTNSDFormatTimeOut(1);  // the request check closed the window
    root.write("/mnt/user0/corrupted_sd1", "E");
    EXPECT_EQ(CreateCorruptedSD(0), 0);
    EXPECT_EQ(CreateCorruptedSD(1), 0);
    EXPECT_EQ(nand_flag(0), "C");
    EXPECT_EQ(nand_flag(1), "E");  // an existing flag is never set back
}

// The automatic-format mask from slot 0's RAM copy, and what it leaves in NAND.
TEST_F(CorruptFlagTest, MaskAdvancesTheNandLetter) {
    struct Case {
        const char* ram;  // nullptr: no copy
        const char* nand;
        bool autoformat;
        int mask;
        const char* nand_after;  // nullptr: removed
    } cases[] = {
        {nullptr, nullptr, true, 0, nullptr},
        {"C", nullptr, true, 1, "D"},  // created in the window, nothing in NAND yet
        {"D", "D", true, 1, "E"},
        {"E", "E", true, 1, "F"},
        {"F", "F", true, 0, "F"},  // three formats did not help: left alone
        {"Z", "Z", true, 0, nullptr},
        {"C", "C", false, 0, "C"},
        {"", "D", true, 0, "D"},  // unreadable copy counts as none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ram ? c.ram : "-") + "/" + (c.nand ? c.nand : "-"));
        set_model(MODEL_RZ6, c.autoformat);
        wipe("/tmp/system");
        wipe("/mnt/user0/corrupted_sd0");
        if (c.ram) root.write("/tmp/system/corrupted_sd0", c.ram);
        if (c.nand) root.write("/mnt/user0/corrupted_sd0", c.nand);
        EXPECT_EQ(GetAutoFormatMask(), c.mask);
        if (c.nand_after) {
            EXPECT_EQ(nand_flag(), c.nand_after);
        } else {
            EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));
        }
    }
}

// A NAND flag that cannot be advanced would let the card be formatted at every start.
TEST_F(CorruptFlagTest, NoAutomaticFormatWhenTheCountCannotBeKept) {
    root.write("/tmp/system/corrupted_sd0", "C");
    root.mkdirs("/mnt/user0/corrupted_sd0");  // a folder where the flag should be
    EXPECT_EQ(GetAutoFormatMask(), 0);
}

TEST_F(CorruptFlagTest, StartUpLoad) {
    // NAND letters are copied; the probe's "C" never replaces a letter from NAND.
    root.write("/mnt/user0/corrupted_sd0", "E");
    root.write("/mnt/user0/corrupted_sd1", "D");
    root.write(FORCE_SD_FORMAT, "");
    formatted_card(0);
    wipe("/mnt/mmc0/driving");  // a probe error on slot 0
    start();
    EXPECT_NE(SD_get_diskMgr()->error_flags[0], 0u);
    EXPECT_EQ(ram_flag(0), "E");
    EXPECT_EQ(ram_flag(1), "D");
    EXPECT_EQ(GetGlobalSystem()->GetForceSDFormat(), 1);

    // Without a NAND flag the probe's error becomes "C" in RAM only.
    wipe("/mnt/user0/corrupted_sd0");
    start();
    EXPECT_EQ(ram_flag(0), "C");
    EXPECT_FALSE(root.exists("/mnt/user0/corrupted_sd0"));

    // A card without errors: nothing.
    root.mkdirs("/mnt/mmc0/driving");
    wipe("/mnt/user0/corrupted_sd1");
    start();
    EXPECT_FALSE(root.exists("/tmp/system/corrupted_sd0"));
}

TEST_F(CorruptFlagTest, ClearMarkerSkipsTheLoad) {
    root.write("/mnt/user0/corrupted_sd0", "D");
    root.write(FORCE_SD_FORMAT, "");
    formatted_card(0);
    formatted_card(1);
    root.write("/mnt/mmc1/config/clear_format_info", "");
    start();
    EXPECT_FALSE(root.exists("/tmp/system/corrupted_sd0"));
    EXPECT_EQ(GetGlobalSystem()->GetForceSDFormat(), 0);
    EXPECT_EQ(IsClearFormatInfo(), 1);
    RemoveClearFormatInfo();
    EXPECT_EQ(IsClearFormatInfo(), 0);
}

}  // namespace
