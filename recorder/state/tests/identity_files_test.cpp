/*
 * Checks how the ID files for vehicle, driver, recorder and software version are parsed, looked up
 * by source priority, published and rewritten. A test lays files in a simulated root, picks the
 * present cards with Cards(), calls the function and then compares its return code, the ID held by
 * the global system object and the resulting files byte for byte. The start-up path runs from a
 * card or NAND file through the parser into that object and into copies under /tmp/system; the
 * update path writes a new ID outwards. Tests of the device record need a simulated flash set up
 * before load_ini_dr(), and failure tests arm faults around a single call. Update reports are
 * collected in one vector shared by the tests, which has to be cleared before its entries are
 * counted.
 */
#include "identity_files.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "config_source_fixture.h"
#include "dmi.h"
#include "dr_log.h"
#include "sim_fault.h"
#include "sim_mtd.h"

namespace {

// The reading functions publish their results in the two folders made here: loading_info holds the
// files in use, nand_store_req the ones waiting to be stored into NAND.
class IdentityFilesTest : public ConfigRootTest {
protected:
    void SetUp() override {
        ConfigRootTest::SetUp();
        m_root.mkdirs("/tmp/system/loading_info");
        m_root.mkdirs("/tmp/system/nand_store_req");
    }
    void TearDown() override {
        // Tests that set up a simulated flash do not remove it themselves, so the reset here keeps
        // one test's device record from reaching the next.
        sim_mtd_reset();
        ConfigRootTest::TearDown();
    }
};

// Builds a string from byte values, because a literal converted from a char pointer would end at
// the first zero and UTF-16 text of ASCII letters has a zero in every second byte.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back((char)c);
    return s;
}

// A 60-byte ID field holding the given ASCII text as UTF-16LE.
std::string Field(const std::string& ascii) {
    // The field starts as zeros and only even offsets are written, so the high bytes and the
    // unused tail stay zero. The bound of 30 keeps the last offset at 58, inside the 60 bytes.
    std::string f(60, '\0');
    for (size_t i = 0; i < ascii.size() && i < 30; ++i) f[2 * i] = ascii[i];
    return f;
}

// Takes the whole 60 bytes with an explicit length. A C string would stop after the first letter,
// and the comparison with Field() is also meant to cover the zero padding.
std::string VehicleId() {
    unsigned char id[60];
    GetGlobalSystem()->GetVehicleID(id);
    return std::string((const char*)id, 60);
}
std::string DriverId() {
    unsigned char id[60];
    GetGlobalSystem()->GetDriverID(id);
    return std::string((const char*)id, 60);
}

TEST_F(IdentityFilesTest, ParseIdFileCases) {
    // The text runs A to Z and then A to N, 40 characters after the mark. The expected 29 are
    // therefore the 26 letters followed by ABC.
    std::string forty_utf16 = Bytes({0xFF, 0xFE});
    for (int i = 0; i < 40; ++i) forty_utf16 += Bytes({'A' + (i % 26), 0});
    // A return of 1 means an ID was read. The expected field is compared in full in the failing
    // case too: "AB" without a line end gives -3 and a zeroed buffer. The bytes C3 A9 are one
    // UTF-8 character, U+00E9, and so become the single unit E9 00.
    struct Case {
        const char* name;
        std::string content;
        int rc;
        std::string field;
    } cases[] = {
        {"utf16 with CR LF", Bytes({0xFF, 0xFE, 0x41, 0, 0x42, 0, 0x0D, 0, 0x0A, 0}), 1, Field("AB")},
        {"utf8 with CR LF", "AB\r\n", 1, Field("AB")},
        {"utf8 without line end", "XYZ", 1, Field("XYZ")},
        {"utf16 without line end keeps 29", forty_utf16, 1, Field("ABCDEFGHIJKLMNOPQRSTUVWXYZABC")},
        {"utf8 cut at 30 characters", std::string(35, 'q'), 1, Field(std::string(30, 'q'))},
        {"utf8 two-byte character", "\xC3\xA9\n", 1, Bytes({0xE9, 0x00}) + std::string(58, '\0')},
        {"too short", "AB", -3, std::string(60, '\0')},
    };
    for (const Case& c : cases) {
        m_root.write("/mnt/mmc0/config/vehicleid.ini", c.content);
        char out[60];
        // The filler is not zero, so zeros found afterwards must have been written by the parser,
        // both as padding and on failure.
        memset(out, 0x55, sizeof out);
        EXPECT_EQ(parse_ini_unicode_le("/mnt/mmc0/config/vehicleid.ini", out, sizeof out), c.rc) << c.name;
        EXPECT_EQ(std::string(out, 60), c.field) << c.name;
    }
    char out[60];
    CLogCapture logs;
    EXPECT_EQ(parse_ini_unicode_le("/mnt/mmc0/config/none.ini", out, sizeof out), -1);
    EXPECT_TRUE(logs.Contains("fail to access(/mnt/mmc0/config/none.ini)"));
}

// The output length bounds every write, also when it leaves no room at all.
TEST_F(IdentityFilesTest, OutputLengthBoundsEveryWrite) {
    Cards(1, 0);
    // One content has the UTF-16 mark and the other does not, so both decoding paths are held to
    // the length.
    for (const std::string& content : {Bytes({0xFF, 0xFE, 'A', 0, 'B', 0, 'C', 0}), std::string("ABC\n")}) {
        m_root.write("/mnt/mmc0/config/vehicleid.ini", content);
        char out[8];
        // The odd length 3 has room for one whole UTF-16 unit and half of another. The negative
        // length must act like zero and not turn into a huge unsigned size.
        for (int len : {0, -1, 3}) {
            memset(out, 0x55, sizeof out);
            EXPECT_EQ(parse_ini_unicode_le("/mnt/mmc0/config/vehicleid.ini", out, len), 1) << len;
            // Bytes from this index on must still hold the filler: all eight for lengths 0 and -1,
            // bytes 3 to 7 for length 3.
            int kept = len > 0 ? len : 0;
            for (int i = kept; i < (int)sizeof out; ++i)
                EXPECT_EQ(out[i], 0x55) << "byte " << i << " written with len " << len;
        }
    }
    m_root.write("/mnt/mmc0/config/time.ini", "x");
    char path[8];
    for (int len : {0, -1}) {
        memset(path, 0x55, sizeof path);
        // The file counts as found although its path cannot be stored, so a return of 1 does not
        // prove that the buffer was filled.
        EXPECT_EQ(find_ini_file("config/time.ini", path, len), 1) << len;
        for (char c : path) EXPECT_EQ(c, 0x55) << "written with len " << len;
    }
}

TEST_F(IdentityFilesTest, CardVehicleIdWinsOverNand) {
    Cards(1, 0);
    // With the partition in the mount table the NAND file is a real candidate, so the card wins by
    // priority and not for lack of a rival.
    m_root.write("/proc/mounts", "/dev/mtdblock7 /mnt/user0 yaffs2 rw 0 0\n");
    m_root.write("/mnt/mmc0/config/vehicleid.ini", "CARD\r\n");
    m_root.write("/mnt/user0/vehicleid.ini", Bytes({0xFF, 0xFE, 'N', 0, 'A', 0, 'N', 0, 'D', 0}));
    char buf[60];
    // The return code names the source: 1 for a card, 2 for NAND and 0 when neither gives an ID.
    EXPECT_EQ(process_ini_vehicleid(buf, sizeof buf), 1);
    EXPECT_EQ(VehicleId(), Field("CARD"));
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/vehicleid.ini"), "CARD\r\n");
    // Both copies keep the card file's raw bytes, line end included, not the converted ID. The one
    // in nand_store_req asks for the ID to be stored into NAND later.
    EXPECT_EQ(m_root.read("/tmp/system/nand_store_req/vehicleid.ini"), "CARD\r\n");
    char path[64];
    regGetLoadVehiclePath(path);
    EXPECT_STREQ(path, "/mnt/mmc0/config/vehicleid.ini");
}

// A card file that gives no vehicle ID (empty, two bytes, a bare mark, a line end first) never
// replaces the good NAND copy: this run takes the NAND ID, nothing waits to be stored into NAND,
// the card file is not named for removal, and the NAND file stays byte for byte. ("AB" without a
// line end is two bytes: shorter than any ID file, so it gives no ID either.)
TEST_F(IdentityFilesTest, CardFileWithoutAnIdLeavesTheNandIdAlone) {
    const std::string nand = Bytes({0xFF, 0xFE, 'C', 0, 'A', 0, 'R', 0, '-', 0, '0', 0, '1', 0});
    // In the last case the second line holds a plausible ID, yet only the first line counts and
    // that one is empty. The marked cases hold no character before the end of the text or the line
    // end.
    const struct {
        const char* name;
        std::string card;
    } cases[] = {
        {"empty", ""},
        {"AB", "AB"},
        {"a bare mark", Bytes({0xFF, 0xFE})},
        {"a mark and a line end", Bytes({0xFF, 0xFE, 0x0D, 0x00})},
        {"a line end first", "\r\nCAR-99\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Cards(1, 0);
        m_root.write("/proc/mounts", "/dev/mtdblock7 /mnt/user0 yaffs2 rw 0 0\n");
        ::unlink(m_root.host("/tmp/system/nand_store_req/vehicleid.ini").c_str());
        // The remembered source path is not part of the file tree, so it is emptied separately. A
        // path left from an earlier load would spoil the check after load_ini_dr().
        regSetLoadVehiclePath("");
        m_root.write("/mnt/user0/vehicleid.ini", nand);
        m_root.write("/mnt/mmc0/config/vehicleid.ini", c.card);
        load_ini_dr();
        EXPECT_EQ(VehicleId(), Field("CAR-01"));
        // The boot backup stores into NAND only what waits in nand_store_req, and removes the
        // card file named as the source.
        EXPECT_FALSE(m_root.exists("/tmp/system/nand_store_req/vehicleid.ini"));
        char path[64];
        regGetLoadVehiclePath(path);
        EXPECT_STREQ(path, "");
        EXPECT_EQ(m_root.read("/mnt/user0/vehicleid.ini"), nand);
        EXPECT_EQ(m_root.read("/tmp/system/loading_info/vehicleid.ini"), nand);
    }
}

TEST_F(IdentityFilesTest, NandVehicleIdNeedsMountedPartition) {
    Cards(1, 0);
    m_root.write("/mnt/user0/vehicleid.ini", Bytes({0xFF, 0xFE, 'N', 0, 'A', 0, 'N', 0, 'D', 0}));
    char buf[60];
    // The file is there, but without a mount entry for /mnt/user0 it is not used, so the presence
    // of the file alone is not enough.
    EXPECT_EQ(process_ini_vehicleid(buf, sizeof buf), 0);  // not in the mount table
    m_root.write("/proc/mounts", "/dev/mtdblock7 /mnt/user0 yaffs2 rw 0 0\n");
    EXPECT_EQ(process_ini_vehicleid(buf, sizeof buf), 2);
    EXPECT_EQ(VehicleId(), Field("NAND"));
    EXPECT_TRUE(m_root.exists("/tmp/system/loading_info/vehicleid.ini"));
    // An ID that came from NAND needs no request to be stored there again.
    EXPECT_FALSE(m_root.exists("/tmp/system/nand_store_req/vehicleid.ini"));
}

TEST_F(IdentityFilesTest, SecondCardAndPriorityOrder) {
    // The first argument is the number of cards, and the slots follow in order of priority. Here
    // mmc1 is P1 and mmc0 is P2, which shows that priority does not follow the slot number.
    Cards(2, 1, 0);
    m_root.write("/mnt/mmc0/config/sdid.ini", "P2\n");
    char buf[60];
    // Only P2 has the file at this point, so the search must go on past a P1 card without one.
    EXPECT_EQ(process_ini_sdid(buf, sizeof buf), 1);
    EXPECT_EQ(DriverId(), Field("P2"));
    m_root.write("/mnt/mmc1/config/sdid.ini", "P1\n");
    process_ini_sdid(buf, sizeof buf);
    EXPECT_EQ(DriverId(), Field("P1"));

    m_root.write("/mnt/mmc0/config/time.ini", "x");
    char out[64];
    EXPECT_EQ(find_ini_file("config/time.ini", out, sizeof out), 1);
    EXPECT_STREQ(out, "/mnt/mmc0/config/time.ini");
    m_root.write("/mnt/mmc1/config/time.ini", "x");
    EXPECT_EQ(find_ini_file("config/time.ini", out, sizeof out), 1);
    EXPECT_STREQ(out, "/mnt/mmc1/config/time.ini");
    // The files remain in the tree, but with no card present their folders are not searched.
    Cards(0);
    EXPECT_EQ(find_ini_file("config/time.ini", out, sizeof out), 0);
}

TEST_F(IdentityFilesTest, DriverFileFirstLine) {
    Cards(1, 0);
    // Only the first line becomes the driver ID, while the copy in loading_info keeps the whole
    // file. This file lies in the card's root folder, not in config.
    m_root.write("/mnt/mmc0/driver.inf", "DRV7\r\nsecond line\r\n");
    char buf[60];
    EXPECT_EQ(process_ini_driver(buf, sizeof buf), 1);
    EXPECT_EQ(DriverId(), Field("DRV7"));
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/driver.inf"), "DRV7\r\nsecond line\r\n");
}

TEST_F(IdentityFilesTest, VersionFromRootFile) {
    m_root.write("/version", "VERSION=1.2.3\r\nBUILD=7\r\n");
    EXPECT_EQ(process_ini_version("/mnt/mmc0/device_info/"), 1);
    unsigned char v[60];
    // The version is stored as plain text with a terminating zero, unlike the UTF-16 ID fields, so
    // it can be compared as a C string. The value is what follows VERSION= up to the line end.
    GetGlobalSystem()->GetVersion(v);
    EXPECT_STREQ((const char*)v, "1.2.3");
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/version.ini"), "VERSION=1.2.3\r\nBUILD=7\r\n");
}

// Entries are item, origin, target and result. In these tests item 1 is the vehicle ID and item 2
// the driver ID, and the result is 1 for success and 0 for failure.
std::vector<std::tuple<int, int, int, int>> g_cfg_updates;
void RecordCfgUpdate(unsigned char item, unsigned char origin, unsigned char target, char result) {
    // Storing the values as int lets them compare with tuples of plain numbers and print as
    // numbers, not as characters.
    g_cfg_updates.emplace_back(item, origin, target, result);
}

TEST_F(IdentityFilesTest, UpdateVehicleWritesExactBytes) {
    Cards(1, 0);
    m_root.mkdirs("/mnt/mmc0/device_info");
    m_root.write("/mnt/mmc0/device_info/vehicleid.ini", "old");
    st_STATE_SERVICES services = {};
    services.log_cfg_update = RecordCfgUpdate;
    state_set_services(&services);
    g_cfg_updates.clear();
    // The text is cut at the first line end, and none is written to the file: the mark and six
    // characters make 14 bytes.
    EXPECT_EQ(update_ini_vehicle("CAR-01\r\nignored"), 0);
    const std::string want = Bytes({0xFF, 0xFE, 'C', 0, 'A', 0, 'R', 0, '-', 0, '0', 0, '1', 0});
    EXPECT_EQ(m_root.read("/mnt/user0/vehicleid.ini"), want);
    EXPECT_EQ(m_root.read("/mnt/mmc0/device_info/vehicleid.ini"), want);
    EXPECT_EQ(VehicleId(), Field("CAR-01"));
    ASSERT_EQ(g_cfg_updates.size(), 1u);
    EXPECT_EQ(g_cfg_updates[0], std::make_tuple(1, 4, 0, 1));
}

// Non-ASCII text is written as UTF-16LE code units; the ID keeps at most 30 characters of the
// first 59 bytes, and a character cut by that limit is dropped, not turned into another one.
TEST_F(IdentityFilesTest, UpdateVehicleConvertsAndCuts) {
    Cards(1, 0);
    m_root.mkdirs("/mnt/mmc0/device_info");
    std::string hangul20, hangul19 = Bytes({0xFF, 0xFE});
    // The limit of 59 bytes falls inside the last character: 19 characters take 57 bytes, and the
    // two bytes left of the twentieth are dropped. The expected file therefore has the mark and 19
    // units.
    for (int i = 0; i < 20; ++i) hangul20 += "\xEA\xB0\x80";  // U+AC00, 60 bytes in all
    for (int i = 0; i < 19; ++i) hangul19 += Bytes({0x00, 0xAC});
    const struct {
        const char* name;
        std::string id;
        std::string file;
    } cases[] = {
        {"two- and three-byte characters", "\xC3\xA9\xEA\xB0\x80Z",
         Bytes({0xFF, 0xFE, 0xE9, 0x00, 0x00, 0xAC, 'Z', 0})},
        {"30 of 40 characters", std::string(40, 'v'), Bytes({0xFF, 0xFE}) + Field(std::string(30, 'v'))},
        {"character cut at byte 59", hangul20, hangul19},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_ini_vehicle(c.id.c_str()), 0) << c.name;
        const std::string file = m_root.read("/mnt/user0/vehicleid.ini");
        EXPECT_EQ(file, c.file) << c.name;
        EXPECT_EQ(m_root.read("/mnt/mmc0/device_info/vehicleid.ini"), file) << c.name;
        // The in-memory ID is the file's text without its two-byte mark, padded with zeros to 60
        // bytes. Deriving it from the file ties the stored and the active ID together.
        std::string field = file.substr(2);
        field.resize(60, '\0');
        EXPECT_EQ(VehicleId(), field) << c.name;
    }
}

TEST_F(IdentityFilesTest, UpdateVehicleFailureIsReported) {
    Cards(1, 0);
    st_STATE_SERVICES services = {};
    services.log_cfg_update = RecordCfgUpdate;
    state_set_services(&services);
    m_root.write("/mnt/mmc0/device_info/vehicleid.ini", "old card");
    // An undisturbed run comes first, and its NAND file is the reference for what a complete new
    // copy looks like at the cut points.
    ASSERT_EQ(update_ini_vehicle("CAR-02"), 0);
    const std::string want_file = m_root.read("/mnt/user0/vehicleid.ini");
    ASSERT_FALSE(want_file.empty());
    int rc = 0;
    // The three callbacks restore the old state, run the update and check the outcome for cut
    // point k. They share rc by reference, so the check sees the code of the run just made.
    const uint64_t points = sweep_power_cuts(
        [&] {
            m_root.write("/mnt/user0/vehicleid.ini", "old nand");
            m_root.write("/mnt/mmc0/device_info/vehicleid.ini", "old card");
            // Clearing the reports in the preparation step makes the later count of one apply to a
            // single attempt.
            g_cfg_updates.clear();
        },
        [&] { rc = update_ini_vehicle("CAR-02"); },
        [&](uint64_t k) {
            // Each copy is the old one or the whole new one; the failure is reported.
            EXPECT_EQ(rc, -1) << k;
            const std::string nand = m_root.read("/mnt/user0/vehicleid.ini");
            const std::string card = m_root.read("/mnt/mmc0/device_info/vehicleid.ini");
            EXPECT_TRUE(nand == "old nand" || nand == want_file) << k;
            EXPECT_TRUE(card == "old card" || card == want_file) << k;
            // A cut at the very first operation comes before the rename, so the NAND file has to
            // be the old one.
            if (k == 1) {
                EXPECT_EQ(nand, "old nand");
            }
            ASSERT_EQ(g_cfg_updates.size(), 1u);
            EXPECT_EQ(g_cfg_updates[0], std::make_tuple(1, 4, 0, 0));
        });
    EXPECT_GE(points, 6u);  // two copies of data, fsync and rename
}

TEST_F(IdentityFilesTest, UpdateSdidReplacesOnlyP1) {
    // Here mmc0 is P1. The new ID goes to that card, and the file on P2 is deleted, not rewritten.
    Cards(2, 0, 1);
    m_root.write("/mnt/mmc0/config/sdid.ini", "old0");
    m_root.write("/mnt/mmc1/config/sdid.ini", "old1");
    m_root.mkdirs("/mnt/mmc0/device_info");
    st_STATE_SERVICES services = {};
    services.log_cfg_update = RecordCfgUpdate;
    state_set_services(&services);
    g_cfg_updates.clear();
    EXPECT_EQ(update_ini_sdid("D9"), 0);
    const std::string want = Bytes({0xFF, 0xFE, 'D', 0, '9', 0});
    EXPECT_EQ(m_root.read("/mnt/mmc0/config/sdid.ini"), want);
    // The lookup falls back to P2 when P1 has no file, so an old ID left there could become active
    // again.
    EXPECT_FALSE(m_root.exists("/mnt/mmc1/config/sdid.ini"));
    EXPECT_EQ(m_root.read("/mnt/mmc0/device_info/sdid.ini"), want);
    EXPECT_EQ(DriverId(), Field("D9"));
    ASSERT_EQ(g_cfg_updates.size(), 1u);
    EXPECT_EQ(g_cfg_updates[0], std::make_tuple(2, 4, 0, 1));
    Cards(0);
    // Having no card to write to does not count as an error for this update.
    EXPECT_EQ(update_ini_sdid("X"), 0);
}

TEST_F(IdentityFilesTest, UpdateDriverReportsFailure) {
    Cards(2, 0, 1);
    m_root.write("/mnt/mmc1/driver.inf", "old");
    // The return value 3 matches the three bytes of "Kim". The driver file is written as plain
    // text, without the mark that the vehicle and sdid files get.
    EXPECT_EQ(update_ini_driver("Kim"), 3);
    EXPECT_EQ(m_root.read("/mnt/mmc0/driver.inf"), "Kim");
    EXPECT_FALSE(m_root.exists("/mnt/mmc1/driver.inf"));
    EXPECT_EQ(DriverId(), Field("Kim"));
    Cards(1, 7);  // P1 slot without a card folder: the file cannot be created
    EXPECT_EQ(update_ini_driver("Lee"), -1);
    Cards(0);
    // No card at all gives 0, while a card slot that cannot be written gives -1, so callers can
    // tell the two apart.
    EXPECT_EQ(update_ini_driver("Lee"), 0);
}

// A new ID file whose rename went through but whose folder could not be flushed is the new ID:
// the failure is reported, the file kept (removing it would leave neither card the ID) and the
// card's copy made from it.
TEST_F(IdentityFilesTest, NewIdKeptWhenOnlyTheFolderFlushFails) {
    const std::string vehicle = Bytes({0xFF, 0xFE, 'C', 0, '2', 0});
    const std::string sdid = Bytes({0xFF, 0xFE, 'D', 0, '9', 0});
    // The expected code is kept per case because the functions differ: update_ini_sdid() returns 0
    // here, the other two return -1. The file contents must come out alike in all three.
    struct Case {
        const char* folder;
        const char* file;
        std::function<int()> update;
        int want_rc;
        std::string want;
        const char* copy;  // the card's copy of the file, when the update makes one
    } cases[] = {
        {"/mnt/mmc0", "/mnt/mmc0/driver.inf", [] { return update_ini_driver("Kim"); }, -1, "Kim", nullptr},
        {"/mnt/mmc0/config", "/mnt/mmc0/config/sdid.ini", [] { return update_ini_sdid("D9"); }, 0, sdid,
         "/mnt/mmc0/device_info/sdid.ini"},
        {"/mnt/user0", "/mnt/user0/vehicleid.ini", [] { return update_ini_vehicle("C2"); }, -1, vehicle,
         "/mnt/mmc0/device_info/vehicleid.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Cards(1, 0);
        m_root.mkdirs("/mnt/mmc0/device_info");
        m_root.write(c.file, "old");
        if (c.copy) m_root.write(c.copy, "old copy");
        sim_fault_fail_writes_after(c.folder, EIO, 2, 1);  // the temporary file's data and flush pass
        EXPECT_EQ(c.update(), c.want_rc);
        // The fault is lifted before the files are read back, and it must not carry over into the
        // next case, whose paths may lie below the same folder.
        sim_fault_clear_path_faults();
        EXPECT_EQ(m_root.read(c.file), c.want);
        if (c.copy) {
            EXPECT_EQ(m_root.read(c.copy), c.want);
        }
    }
}

TEST_F(IdentityFilesTest, StartUpReadFillsLoadingInfo) {
    Cards(1, 0);
    m_root.write("/version", "VERSION=2.0.1\n");
    m_root.write("/mnt/mmc0/config/vehicleid.ini", "V1\n");
    // This file is the source of the settings copy on the card. It differs from the "old" content
    // there, so the check can tell whether the copy was replaced.
    m_root.write("/tmp/system/loading_info/setting.ini", "[DEVICE]\r\n");
    m_root.mkdirs("/mnt/mmc0/device_info");
    m_root.write("/mnt/mmc0/device_info/setting.ini", "old");
    ::chmod(m_root.host("/mnt/mmc0/device_info/setting.ini").c_str(), 0644);
    load_ini_dr();
    // No flash is set up in this test, and drid.ini has to appear all the same.
    EXPECT_TRUE(m_root.exists("/tmp/system/loading_info/drid.ini"));
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/vehicleid.ini"), "V1\n");
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/version.ini"), "VERSION=2.0.1\n");
    EXPECT_NE(m_root.read("/tmp/system/loading_info/dmi.ini").find("[DMI]"), std::string::npos);
    // The settings copy holds credentials: replaced by a private file, never world-readable.
    EXPECT_EQ(m_root.read("/mnt/mmc0/device_info/setting.ini"), "[DEVICE]\r\n");
    EXPECT_EQ(Mode("/mnt/mmc0/device_info/setting.ini"), 0600u);
}

TEST_F(IdentityFilesTest, DeviceInformationFromCardAndRecord) {
    sim_mtd_geometry_t geometry;
    geometry.erasesize = 16384;
    geometry.blocks = 6;
    // The flash must exist before the first CDMI object is used, since the record is stored there.
    ASSERT_EQ(sim_mtd_setup("/dev/mtd6", geometry), 0);
    {
        // The object lives in its own scope, so the start-up read has to get the recorder ID from
        // the flash and not from this instance.
        CDMI factory;
        ASSERT_EQ(factory.SetDRID("DR0123456789", "", 1), 0);
    }
    Cards(1, 0);
    m_root.write("/version", "VERSION=1.2.3\n");
    m_root.write("/mnt/mmc0/config/setting.ini",
                 "[DMI]\r\nMANUFACTURE=ACME\r\nPRODUCT_NAME=DR-9\r\nVERSION_NUMBER=V9\r\n");
    load_ini_dr();
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/drid.ini"), "DR0123456789");
    const std::string dmi_ini = m_root.read("/tmp/system/loading_info/dmi.ini");
    // OEM_STRINGS joins the card's VERSION_NUMBER and the software version with a comma: V9 and
    // 1.2.3 give V9,1.2.3. No serial number was set, so the recorder ID stands in its place, and
    // an unset IMEI still gets its line.
    for (const char* line :
         {"[DMI]\r\n", "MANUFACTURE=ACME\r\n", "PRODUCT_NAME=DR-9\r\n", "VERSION_NUMBER=V9\r\n",
          "SERIAL_NUMBER=DR0123456789\r\n", "IMEI=\r\n", "OEM_STRINGS=V9,1.2.3\r\n"})
        EXPECT_NE(dmi_ini.find(line), std::string::npos) << line << " in " << dmi_ini;
    EXPECT_EQ(dmi_ini.find("MEID"), std::string::npos);
    CDMI stored;  // written through to the flash record
    EXPECT_STREQ(stored.ReadManufacture(), "ACME");
    EXPECT_STREQ(stored.ReadSerialNumber(), "DR0123456789");
    EXPECT_STREQ(stored.ReadOEM(), "V9,1.2.3");
}

// Two full 30-character parts: the recorder ID of 60 characters reaches drid.ini whole.
TEST_F(IdentityFilesTest, FullLengthRecorderIdReachesDridIni) {
    sim_mtd_geometry_t geometry;
    geometry.erasesize = 16384;
    geometry.blocks = 6;
    ASSERT_EQ(sim_mtd_setup("/dev/mtd6", geometry), 0);
    // Each part is exactly 30 characters: 2 + 27 + 1 and 29 + 1. The differing last characters, 1
    // and Z, reveal a part that loses its end.
    const std::string part1 = "DR" + std::string(27, '0') + "1", part2 = std::string(29, '9') + "Z";
    {
        CDMI factory;
        ASSERT_EQ(factory.SetDRID(part1.c_str(), part2.c_str(), 1), 0);
    }
    Cards(1, 0);
    load_ini_dr();
    EXPECT_EQ(m_root.read("/tmp/system/loading_info/drid.ini"), part1 + part2);
    // One byte beyond the text length, zeroed in advance, guarantees a terminator even when all 60
    // characters are used.
    unsigned char drid[ID_TEXT_LEN + 1] = {};
    GetGlobalSystem()->GetDRID(drid);
    EXPECT_EQ(std::string((const char*)drid), part1 + part2);
}

// A flash whose reads fail (writes still work) leaves the record in memory empty: the start-up
// read must not write that back over the device identity, with or without the card's [DMI].
TEST_F(IdentityFilesTest, FailedFlashReadLeavesTheRecordAlone) {
    sim_mtd_geometry_t geometry;
    geometry.erasesize = 16384;
    geometry.blocks = 6;
    ASSERT_EQ(sim_mtd_setup("/dev/mtd6", geometry), 0);
    {
        CDMI factory;
        // The first two setters pass 0 and only the last passes 1. The serial number is still
        // found in the flash at the end, so that one store carries the values set before it.
        factory.SetSerialNumver("SN-77", 0);
        factory.SetIMEI("356938035643809", 0);
        ASSERT_EQ(factory.SetDRID("DR0123456789", "", 1), 0);
    }
    const std::string flash = m_root.read("/dev/mtd6.img");
    Cards(1, 0);
    m_root.write("/version", "VERSION=1.2.3\n");
    // The first settings text has no [DMI] section. The second brings a new manufacturer, which
    // gives the start-up read a reason to store the record.
    for (const char* card_settings : {"[SYSTEM]\r\n", "[DMI]\r\nMANUFACTURE=ACME\r\n"}) {
        SCOPED_TRACE(card_settings);
        m_root.write("/mnt/mmc0/config/setting.ini", card_settings);
        sim_mtd_fail_reads("/dev/mtd6", true);
        load_ini_dr();
        sim_mtd_fail_reads("/dev/mtd6", false);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole image, whose
        // blocks alone come to 6 * 16384 = 98304 bytes.
        EXPECT_TRUE(m_root.read("/dev/mtd6.img") == flash);
    }
    CDMI stored;
    EXPECT_STREQ(stored.ReadDRID(), "DR0123456789");
    EXPECT_STREQ(stored.ReadSerialNumber(), "SN-77");
}

}  // namespace
