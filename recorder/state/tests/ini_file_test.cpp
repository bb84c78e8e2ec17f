/*
 * Checks the in-memory INI model: how text becomes groups and items, how lookups and number
 * conversions behave, and how the model is printed and saved. Most tests fill a CIniFile from text
 * or with Set() and compare its whole printed form, which fixes order, letter case and CR LF line
 * ends in one step. The file tests work in a temporary root and add stream errors, an oversized
 * file and power cuts to show what Load and Save promise when something fails. Get() is not a pure
 * read, since a missing key in an existing group is added with its default, so the order of calls
 * within a test matters.
 */
#include "ini_file.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dr_log.h"
#include "gtest/gtest.h"
#include "settings_test_util.h"
#include "sim_fault.h"
#include "temp_root.h"

namespace {
// One input with the full expected model and the log texts that must or must not appear. Checking
// the log matters because some lines are skipped silently and others with a message.
struct LoadCase {
    const char* name;
    std::string input;
    std::string saved;                // Print of the model after loading
    std::vector<std::string> logged;  // log texts expected
    std::vector<std::string> absent;  // texts that must not reach the log
};

std::string long_line() {
    // 400 characters: the first 299 are one piece, the rest ("X=tail" and padding) another.
    std::string first = "K=" + std::string(297, 'a');
    std::string second = "X=tail" + std::string(95, 'b');
    return first + second;
}

TEST(IniFile, LoadEdgeCases) {
    std::string line400 = long_line();
    ASSERT_EQ(line400.size(), 400u);
    // In the credential case "NET_WIFI_PASSWORD=" takes 18 of the 299 characters in a piece, which
    // leaves 281 of the 297 letters s as the value. The other 16 and "tail1234" form a second
    // piece without "=", so it is rejected as invalid, and the log must mask it although the key
    // name is no longer in that piece.
    const LoadCase cases[] = {
        {"blanks around = are kept", "[G]\r\nKEY = value \r\n", "[G]\r\nKEY = value \r\n", {}, {}},
        {"three characters stored, two skipped silently",
         "[G]\na=b\nc=\n",
         "[G]\r\na=b\r\n",
         {},
         {"invalid"}},
        {"leading = stores no item but creates the group",
         "[G]\n=value\n",
         "[G]\r\n",
         {"group can't be NULL string", "failed to AllocItem()"},
         {}},
        {"comments only at the line start", ";x=1\n#y=2\n[G]\nk=a;b#c\n", "[G]\r\nk=a;b#c\r\n", {}, {}},
        {"items before the first header are dropped",
         "k=v\nz=w\n[G]\nx=1\n",
         "[G]\r\nx=1\r\n",
         {"not start group"},
         {}},
        {"header without ] names the rest of the line", "[Grp x\nk=v\n", "[Grp x]\r\nk=v\r\n", {}, {}},
        {"text after ] is ignored", "[G] k=v\nx=1\n", "[G]\r\nx=1\r\n", {}, {}},
        {"empty group name keeps the current group",
         "[A]\na=1\n[]x\nb=2\n",
         "[A]\r\na=1\r\nb=2\r\n",
         {"invalid group []x"},
         {}},
        {"repeated header in other case continues the group",
         "[Main]\na=1\n[other]\nb=2\n[MAIN]\nc=3\n",
         "[Main]\r\na=1\r\nc=3\r\n[other]\r\nb=2\r\n",
         {},
         {}},
        {"duplicate key keeps first place and case, last value",
         "[G]\nKey=1\nb=2\nKEY=3\n",
         "[G]\r\nKey=3\r\nb=2\r\n",
         {"G/KEY duplicate"},
         {}},
        {"a byte-order mark before the first header is skipped",
         "\xEF\xBB\xBF[G]\nk=v\n",
         "[G]\r\nk=v\r\n",
         {},
         {"not start group"}},
        {"a byte-order mark on a later line is part of it",
         "[G]\n\xEF\xBB\xBFk=v\n",
         "[G]\r\n\xEF\xBB\xBFk=v\r\n",
         {},
         {}},
        {"a line without = is skipped",
         "[G]\nnovalue\nk=v\n",
         "[G]\r\nk=v\r\n",
         {"invalid value novalue"},
         {}},
        {"value keeps further = and quotes", "[G]\nk=\"a=b\"\n", "[G]\r\nk=\"a=b\"\r\n", {}, {}},
        {"400-character line is two pieces",
         "[G]\n" + line400 + "\n",
         "[G]\r\nK=" + std::string(297, 'a') + "\r\nX=tail" + std::string(95, 'b') + "\r\n",
         {},
         {}},
        {"no credential reaches the log",
         "[G]\nNET_3G_PASS 1234secret\nNET_WIFI_PASSWORD=" + std::string(297, 's') + "tail1234\n",
         "[G]\r\nNET_WIFI_PASSWORD=" + std::string(281, 's') + "\r\n",
         {"invalid value ****"},
         {"1234secret", "tail1234"}},
        {"CR LF and LF lines end alike", "[G]\r\na=1\nb=2\r\n", "[G]\r\na=1\r\nb=2\r\n", {}, {}},
        {"empty input", "", "", {}, {}},
    };
    for (const LoadCase& c : cases) {
        // The capture starts before the load and lasts for one case, so a message from an earlier
        // case cannot satisfy this one.
        CLogCapture log;
        CIniFile ini;
        settings_load_text(ini, c.input);
        EXPECT_EQ(settings_print(ini), c.saved) << c.name;
        for (const std::string& t : c.logged) EXPECT_TRUE(log.Contains(t)) << c.name << ": " << t;
        for (const std::string& t : c.absent) EXPECT_FALSE(log.Contains(t)) << c.name << ": " << t;
    }
}

TEST(IniFile, LookupsIgnoreCaseAndKeepBlanks) {
    CIniFile ini;
    settings_load_text(ini, "[Device]\nKEY = v\nThreshold_X=5\n");
    EXPECT_EQ(ini.Find("DEVICE"), ini.Find("device"));
    ASSERT_NE(ini.Find("device"), nullptr);
    // Blanks next to "=" belong to the name and the value: the key is "KEY " and its value " v". A
    // lookup without the blank finds nothing, while letter case makes no difference.
    EXPECT_EQ(ini.Find("device")->Find("KEY"), nullptr);
    ASSERT_NE(ini.Find("device")->Find("key "), nullptr);
    EXPECT_STREQ(ini.Get("DEVICE", "KEY ", "d"), " v");
    EXPECT_EQ(ini.Get("device", "THRESHOLD_X", 0), 5);
}

TEST(IniFile, GetOnMissingGroupChangesNothingAndMissingKeyIsAdded) {
    CIniFile ini;
    settings_load_text(ini, "[G]\na=1\n");
    // With the group missing, the default is returned and nothing is created, which the Find()
    // below confirms.
    EXPECT_STREQ(ini.Get("NOPE", "k", "def"), "def");
    EXPECT_EQ(ini.Get("NOPE", "k", 7), 7);
    EXPECT_EQ(ini.Find("NOPE"), nullptr);
    // In an existing group the default becomes a new item, so it shows up in the printed text and
    // would be saved as well. A double is stored with six decimals, 1.25 as 1.250000.
    EXPECT_EQ(ini.Get("G", "n", -12), -12);
    EXPECT_DOUBLE_EQ(ini.Get("G", "d", 1.25), 1.25);
    EXPECT_EQ(settings_print(ini), "[G]\r\na=1\r\nn=-12\r\nd=1.250000\r\n");
}

TEST(IniFile, NumbersReadAsAtoi) {
    // Reading stops at the first character that is no decimal digit, so "0x10" gives 0. Values out
    // of range are held at the limits: 4294967896 is 2^32 + 600 and would give 600 if it wrapped.
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"30sec", 30},
        {"abc", 0},
        {"  +60", 60},
        {"-5x", -5},
        {"0x10", 0},
        {"", 0},
        {" 7 8", 7},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"4294967896", INT_MAX},
        {"--1", 0},
    };
    for (const auto& c : cases) {
        CIniFile ini;
        ini.Set("G", "k", c.text);
        // The default 99 matches none of the expected values, so a 0 for "abc" or an empty text
        // comes from the conversion and not from a key taken as missing.
        EXPECT_EQ(ini.Get("G", "k", 99), c.value) << c.text;
    }
}

TEST(IniFile, SetFormatsNumbersAndKeepsOrder) {
    CIniFile ini;
    ini.Set("G", "i", -3);
    // The value is above INT_MAX, so it has to be formatted as unsigned; as a 32-bit int it would
    // come out as -294967296.
    ini.Set("G", "u", 4000000000u);
    ini.Set("G", "d", 0.5);
    ini.Set("G", "I", 9);  // same key, other case: replaces the value in place
    EXPECT_EQ(settings_print(ini), "[G]\r\ni=9\r\nu=4000000000\r\nd=0.500000\r\n");
    // An empty group name and a null key are both refused with -1.
    EXPECT_EQ(ini.Set("", "k", "v"), -1);
    EXPECT_EQ(ini.Set("G", nullptr, "v"), -1);
}

// A stream that gives `text` and then fails, as a card read error does in the middle of a file.
struct FailingStream {
    std::string text;
    size_t at = 0;
};
// Hands out the text in portions of at most the requested size. Once it is used up, the function
// returns -1 with errno set, where a return of 0 would mean a normal end of file.
ssize_t failing_read(void* cookie, char* buf, size_t size) {
    auto* s = static_cast<FailingStream*>(cookie);
    if (s->at >= s->text.size()) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min(size, s->text.size() - s->at);
    memcpy(buf, s->text.data() + s->at, n);
    s->at += n;
    return (ssize_t)n;
}

// A read that fails before the end is no end of the file: the load reports it, whether the
// stream fails in the middle or a directory stands where the file should be; a file larger than
// any valid one is refused before it is read.
TEST(IniFile, ReadFailuresAndOversizedFilesAreNotLoaded) {
    CLogCapture log;
    FailingStream stream{"[DEVICE]\r\nCH1_ENABLE=1\r\n"};
    // Only reading is supported; the write, seek and close callbacks stay null.
    cookie_io_functions_t io = {failing_read, nullptr, nullptr, nullptr};
    FILE* f = fopencookie(&stream, "r", io);
    ASSERT_NE(f, nullptr);
    CIniFile mid;
    // The lines delivered before the error are complete and valid, so only the stream's error
    // state can tell this from a short file.
    EXPECT_EQ(mid.Load(f), -1);
    fclose(f);

    TempRoot root;
    // This makes a directory with the name of the settings file. On Linux fopen() for reading
    // succeeds on a directory and the first read fails, so the log speaks of reading and not of
    // access.
    root.mkdirs("/mnt/mmc0/config/setting.ini");
    CIniFile dir;
    EXPECT_EQ(dir.Load("/mnt/mmc0/config/setting.ini"), -1);
    EXPECT_TRUE(log.Contains("failed to read(/mnt/mmc0/config/setting.ini)"));

    std::string full = "[G]\r\n";
    // An entry takes at most 12 bytes with a key number of up to seven digits, so the loop stops
    // before it could pass the limit.
    for (int k = 0; full.size() + 12 <= (size_t)CIniFile::kMaxFileBytes; k++) full += "K" + std::to_string(k) + "=1\r\n";
    // The remaining gap, at most 11 bytes, is filled with semicolons. They start on a new line and
    // so count as a comment, which gives a valid file of exactly the largest size.
    full.resize((size_t)CIniFile::kMaxFileBytes, ';');
    root.write("/mnt/mmc0/largest.ini", full);
    CIniFile largest;
    EXPECT_EQ(largest.Load("/mnt/mmc0/largest.ini"), 0);
    EXPECT_GT(largest.Find("G")->Count(), 10000);
    // One byte more than the file accepted above, so the limit itself is still allowed.
    root.write("/mnt/mmc0/larger.ini", full + "\n");
    CIniFile larger;
    EXPECT_EQ(larger.Load("/mnt/mmc0/larger.ini"), -1);
    EXPECT_EQ(larger.Count(), 0);  // refused before a line was read
}

TEST(IniFile, TablesGrowBeyondTheirFirstSize) {
    CIniFile ini;
    std::string expected;
    for (int g = 0; g < 45; g++) {
        std::string group = "G" + std::to_string(g);
        expected += "[" + group + "]\r\n";
        for (int k = 0; k < 45; k++) {
            std::string key = "K" + std::to_string(k);
            // The value g * 100 + k is different for each of the 45 * 45 = 2025 items because k
            // stays below 100. An item lost or misplaced while a table grows changes the printed
            // text.
            ASSERT_EQ(ini.Set(group.c_str(), key.c_str(), g * 100 + k), 0);
            expected += key + "=" + std::to_string(g * 100 + k) + "\r\n";
        }
    }
    EXPECT_EQ(ini.Count(), 45);
    EXPECT_EQ(settings_print(ini), expected);
}

// Once Save returned 0 the new settings stay, whatever a later cut keeps of what the card had
// not written back.
TEST(IniFile, ASavedFileStaysAfterAPowerCut) {
    TempRoot root;
    root.write("/mnt/mmc0/config/setting.ini", "[S]\r\nK=1\r\n");
    for (uint32_t seed = 0; seed < 16; ++seed) {
        SCOPED_TRACE(seed);
        CIniFile ini;
        ASSERT_EQ(ini.Load("/mnt/mmc0/config/setting.ini"), 0);
        // The new value is one above what the round before left in the file, so a lost save would
        // read back as seed + 1.
        ini.Set("S", "K", (int)seed + 2);
        sim_fault_reset();
        sim_fault_arm_power_cut(1000, seed);  // never reached: it chooses what the cut keeps
        ASSERT_EQ(ini.Save("/mnt/mmc0/config/setting.ini"), 0);
        // The cut is applied only after Save has returned. Fault handling is then switched off so
        // that the load reads what survived.
        sim_fault_apply_power_cut();
        sim_fault_disable();
        CIniFile back;
        ASSERT_EQ(back.Load("/mnt/mmc0/config/setting.ini"), 0);
        EXPECT_EQ(back.Get("S", "K", 0), (int)seed + 2);
    }
}

TEST(IniFile, LoadSaveRoundTripMatchesGolden) {
    TempRoot root;
    std::string input = settings_read_file(settings_test_data("ini_roundtrip_in.ini"));
    ASSERT_FALSE(input.empty());
    root.write("/mnt/mmc0/config/setting.ini", input);
    CIniFile ini;
    ASSERT_EQ(ini.Load("/mnt/mmc0/config/setting.ini"), 0);
    ASSERT_EQ(ini.Save("/tmp/out.ini"), 0);
    std::string saved = root.read("/tmp/out.ini");
    std::string golden_path = settings_test_data("ini_roundtrip_golden.ini");
    // In update mode the expected file is rewritten from the current output first, so the
    // comparison after it says nothing about a change in behaviour.
    if (settings_update_golden()) settings_write_file(golden_path, saved);
    EXPECT_EQ(saved, settings_read_file(golden_path));

    // Saved files may hold credentials: private, and no temporary left behind.
    struct stat st;
    ASSERT_EQ(stat(root.host("/tmp/out.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(root.exists("/tmp/out.ini.tmp"));

    // Loading what was saved and saving again changes nothing.
    CIniFile again;
    // Loading the saved text must be stable: a second save that differed would mean the file
    // changes a little with each load and save.
    ASSERT_EQ(again.Load("/tmp/out.ini"), 0);
    ASSERT_EQ(again.Save("/tmp/out2.ini"), 0);
    EXPECT_EQ(root.read("/tmp/out2.ini"), saved);
}

TEST(IniFile, SaveReplacesWholeAndReportsFailures) {
    TempRoot root;
    // The old content is longer than the new, so any of it left behind would show.
    root.write("/tmp/a.ini", "[OLD]\r\nlong=old content that is longer\r\n");
    CIniFile empty;
    ASSERT_EQ(empty.Save("/tmp/a.ini"), 0);
    EXPECT_EQ(root.read("/tmp/a.ini"), "");  // an empty model gives an empty file

    // The capture covers both failures below; the messages name different paths, so they cannot be
    // mistaken for each other.
    CLogCapture log;
    CIniFile ini;
    ini.Set("G", "k", "v");
    EXPECT_EQ(ini.Save("/tmp/no/such/folder/a.ini"), -1);
    EXPECT_TRUE(log.Contains("failed to fopen(/tmp/no/such/folder/a.ini)"));
    EXPECT_EQ(ini.Load("/tmp/missing.ini"), -1);
    EXPECT_TRUE(log.Contains("fail to access(/tmp/missing.ini)"));
    EXPECT_EQ(settings_print(ini), "[G]\r\nk=v\r\n");  // a failed load leaves the model as it was
}

// The console dump (no file) masks credentials; a saved file keeps them for its reader.
TEST(IniFile, ConsoleDumpMasksCredentialsFileKeepsThem) {
    TempRoot root;
    CIniFile ini;
    ini.Set("NET", "NET_WIFI_PASSWORD", "wifi-secret-1");
    ini.Set("NET", "DAS_DASKEY", "das-secret-2");
    ini.Set("NET", "NET_SSID", "fleet ap");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ini.Print(nullptr), 0);
    // Pushes buffered output through to the capture before it is read.
    fflush(stdout);
    const std::string shown = testing::internal::GetCapturedStdout();
    // The password and the key value are replaced by ****, while the network name is shown as it
    // is.
    EXPECT_EQ(shown, "[NET]\r\nNET_WIFI_PASSWORD=****\r\nDAS_DASKEY=****\r\nNET_SSID=fleet ap\r\n");

    ASSERT_EQ(ini.Save("/tmp/net.ini"), 0);
    EXPECT_EQ(root.read("/tmp/net.ini"),
              "[NET]\r\nNET_WIFI_PASSWORD=wifi-secret-1\r\nDAS_DASKEY=das-secret-2\r\nNET_SSID=fleet ap\r\n");
}

TEST(IniFile, ItemAndGroupTextsAreOwnedCopies) {
    char name[] = "key";
    char value[] = "value";
    CIniItem item(name, value);
    // Changing the caller's buffers after construction shows that the item does not merely point
    // at them.
    name[0] = 'X';
    value[0] = 'X';
    EXPECT_STREQ(item.Name(), "key");
    EXPECT_STREQ(item.Value(), "value");
    // A non-null argument replaces the value and returns the new one. A null argument leaves it
    // alone, so that form only reads.
    EXPECT_STREQ(item.Value("new"), "new");
    EXPECT_STREQ(item.Value(nullptr), "new");
    CIniGroup group("grp");
    EXPECT_STREQ(group.Get("k", "d"), "d");
    // The first Get() stored "d" under "k". The second finds that item despite the other letter
    // case and ignores its own default.
    EXPECT_STREQ(group.Get("K", "other"), "d");
}
}  // namespace
