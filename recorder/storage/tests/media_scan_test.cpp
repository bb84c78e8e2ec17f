/*
 * Checks how recordings and hour markers are recognised by name and how folder scans derive their
 * results from them. The name checks take out the sequence number; the scans walk a card's
 * folders, count recordings, write paths or names to list files and give the highest sequence plus
 * one as the next to use. A scan that finds no recording starts at 1. Folders without recordings
 * are gathered in a list of their own, and a walk neither enters links nor goes on after a stop
 * request.
 */
#include "media_scan.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "dr_log.h"
#include "file_remove.h"
#include "global_data.h"
#include "storage_fixture.h"

namespace {
using MediaScanTest = StorageTest;

// A directory walk returns entries in no fixed order, so lists are compared sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(MediaNames, RecordingNameAtFixedPositions) {
    struct Case {
        const char* text;
        int offset;
        uint64_t seq;
    } cases[] = {
        {"0000000123_20140321_070000_001.mdt", 0, 123},
        {"000000012x_20140321_070000_001.mdt", 0, 0},
        {"0000000042.mdt", 0, 42},
        {"0000000000_20140321_070000_001.mdt", 0, 0},
        {"9999999999_20140321_070000_001.mdt", 0, 9999999999ULL},  // beyond 32 bits
        {"12345", 0, 0},                                             // the end stops the check
        {"/mnt/mmc0/media/normal/20140321/07/0000000077_20140321_070000_001.mdt", 35, 77},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(IsValidMediaFileName(c.text, c.offset), c.seq) << c.text;
        std::string out = testing::internal::GetCapturedStdout();
        // A result of 0 is ambiguous: ten zeros are a well-formed number and print nothing, while
        // a bad digit or a short text prints the message.
        bool refused = c.seq == 0 && strncmp(c.text + c.offset, "0000000000", 10) != 0;
        EXPECT_EQ(out.find("seq num is not digit") != std::string::npos, refused) << c.text;
    }
    uint64_t seq = 0;
    EXPECT_EQ(IsValidFileNameDRV("9876543210_20140321_070000.drv", &seq), 1);
    EXPECT_EQ(seq, 9876543210ULL);
    // The preset 5 shows that a refused name leaves the caller's value alone.
    seq = 5;
    EXPECT_EQ(IsValidFileNameDRV("98765x3210_20140321_070000.drv", &seq), 0);
    EXPECT_EQ(seq, 5u);
    EXPECT_EQ(GetDupSeqNumber(77), 1);
}

TEST_F(MediaScanTest, HourMarkerNames) {
    // Only hour 07 on card 0 and hour 23 on card 1 exist. The marker for hour 08 is therefore well
    // formed but has no folder, which gives -1 instead of 0.
    root.mkdirs("/mnt/mmc0/media/normal/20140321/07");
    root.mkdirs("/mnt/mmc1/media/event/20140321/23");
    struct Case {
        const char* path;
        int kind;
        int result;
        uint64_t seq;
        uint32_t date, hour;
    } cases[] = {
        {"/mnt/mmc0/media/normal/20140321/20140321_07_0000000042.rtx", 1, 1, 42, 20140321, 7},
        {"/mnt/mmc0/media/normal/20140321/20140321_08_0000000043.rtx", 1, -1, 43, 20140321, 8},
        {"/mnt/mmc0/media/normal/20140321/20140322_07_0000000042.rtx", 1, 0, 0, 0, 0},
        {"/mnt/mmc0/media/normal/20140321/20140321_07_00000000x2.rtx", 1, 0, 0, 0, 0},
        {"/mnt/mmc1/media/event/20140321/20140321_23_0000000099.rtx", 2, 1, 99, 20140321, 23},
        {"/mnt/mmc0/media/normal/20140321/20140321_07_0000000042.rtx", 2, 0, 0, 0, 0},
        {"/mnt/mmc0/media/normal/20140321/20140321_07_0000000042.rtx", 3, 0, 0, 0, 0},
        {"/mnt/mmc0/media/normal/20140321/2014", 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t seq = 0;
        uint32_t date = 0, hour = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(CheckFileNameRTX(c.path, &seq, &date, &hour, c.kind), c.result) << c.path << " " << c.kind;
        std::string out = testing::internal::GetCapturedStdout();
        // A missing hour folder still yields sequence, date and hour, and the simpler check
        // accepts such a name. For a result of 0 the outputs are not looked at.
        if (c.result != 0) {
            EXPECT_EQ(seq, c.seq) << c.path;
            EXPECT_EQ(date, c.date) << c.path;
            EXPECT_EQ(hour, c.hour) << c.path;
            EXPECT_EQ(IsValidFileNameRTX_2SD(c.path, &seq, c.kind), 1);
        }
        if (c.result == -1) {
            EXPECT_NE(out.find("check folder_name[NONE] = /mnt/mmc0/media/normal/20140321/08/"), std::string::npos);
        }
    }
}

TEST_F(MediaScanTest, NextSequenceAndEmptyFolders) {
    root.mkdirs("/mnt/mmc0/media/normal");
    // Starting from -1 shows that the count is really written, even when nothing is found.
    int count = -1;
    EXPECT_EQ(GetLastMediaFile_2SD(nullptr, 0, MEDIA_KIND_NORMAL, &count), 1u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetLastMediaFile_2SD(nullptr, 1, MEDIA_KIND_NORMAL, &count), 1u);  // missing folder
    CLogCapture log;
    EXPECT_EQ(GetLastMediaFile_2SD(nullptr, 0, 3, &count), 1u);
    EXPECT_TRUE(log.Contains("Unknown Type!!!!"));
    EXPECT_EQ(count, 0);

    recording(0, "normal", 118, "20140320", "22");
    recording(0, "normal", 120, "20140321", "06");
    recording(0, "normal", 120, "20140321", "08");  // same highest number in another hour
    recording(0, "normal", 119, "20140321", "07", false);  // index only: an empty hour
    recording(0, "normal", 100, "20140319", "01", false);  // a day without recordings
    root.write("/mnt/mmc0/media/normal/20140319/20140319_01_0000000100.rtx", "");
    // The scans above may have left a list behind; only the entries of the next one are to be
    // compared.
    _remove(EMPTY_DIR_LIST);
    char name[MEDIA_NAME_BUF];
    // The highest number is 120, so 121 is next. The count is 3 because files are counted, not
    // distinct numbers: 118 and 120 twice; the two index-only hours add nothing.
    EXPECT_EQ(GetLastMediaFile_2SD(name, 0, MEDIA_KIND_NORMAL, &count), 121u);
    EXPECT_EQ(count, 3);
    // Either file numbered 120 may be returned, so the comparison stops after the date, before the
    // time that differs.
    EXPECT_EQ(strncmp(name, "0000000120_20140321_", 20), 0);
    std::string list = root.read(EMPTY_DIR_LIST);
    // The marker in day 20140319 does not keep that day off the list; only recordings do.
    EXPECT_EQ(sorted_lines(list), (std::vector<std::string>{"/mnt/mmc0/media/normal/20140319",
                                                            "/mnt/mmc0/media/normal/20140319/01",
                                                            "/mnt/mmc0/media/normal/20140321/07"}));
    // An hour folder appears before its day folder.
    EXPECT_LT(list.find("/mnt/mmc0/media/normal/20140319/01\n"), list.find("/mnt/mmc0/media/normal/20140319\n"));
}

TEST_F(MediaScanTest, PatternWalkListsLogicalPathsWithoutFollowingLinks) {
    root.write("/mnt/mmc0/media/normal/20140321/07/a.mdt", "");
    root.write("/mnt/mmc0/media/normal/20140321/08/b.mdt", "");
    root.write("/mnt/mmc0/media/normal/20140321/08/b.mdx", "");
    root.write("/outside/c.mdt", "");
    // Following this link would add c.mdt and make the count 3.
    ASSERT_EQ(symlink(root.host("/outside").c_str(), root.host("/mnt/mmc0/media/normal/20140321/09").c_str()), 0);
    EXPECT_EQ(find_file_2SD("/mnt/mmc0/media/normal", ".mdt", "/tmp/ov_list", "w"), 2);
    EXPECT_EQ(sorted_lines(root.read("/tmp/ov_list")),
              (std::vector<std::string>{"/mnt/mmc0/media/normal/20140321/07/a.mdt",
                                        "/mnt/mmc0/media/normal/20140321/08/b.mdt"}));
    // Mode "a" keeps the two earlier lines, and the trailing slash on the folder makes no
    // difference.
    EXPECT_EQ(find_file_2SD("/mnt/mmc0/media/normal/", ".mdx", "/tmp/ov_list", "a"), 1);
    EXPECT_EQ(sorted_lines(root.read("/tmp/ov_list")).size(), 3u);

    root.write("/mnt/mmc0/driving/0000000001_20140321_070000.drv", "");
    root.write("/mnt/mmc0/driving/0000000002_20140321_080000.drv", "");
    // Unlike find_file_2SD, this writes bare file names without the folder.
    EXPECT_EQ(find_file_drv("/mnt/mmc0/driving", ".drv", DRV_LIST, "w"), 2);
    EXPECT_EQ(sorted_lines(root.read(DRV_LIST)),
              (std::vector<std::string>{"0000000001_20140321_070000.drv", "0000000002_20140321_080000.drv"}));
    EXPECT_EQ(find_file_2SD("/mnt/mmc0/nothing", ".mdt", "/tmp/x_list", "w"), 0);
    // Even mode "w" creates no list file when the folder is missing.
    EXPECT_FALSE(root.exists("/tmp/x_list"));

    // A card folder that is itself a link is not walked.
    ASSERT_EQ(symlink(root.host("/outside").c_str(), root.host("/mnt/mmc0/media/event").c_str()), 0);
    EXPECT_EQ(find_file_2SD("/mnt/mmc0/media/event", ".mdt", nullptr, "w"), 0);
    // A trailing slash makes the system resolve a link even in calls that would otherwise report
    // the link itself, so this form needs its own check. With a null list the walk only counts.
    EXPECT_EQ(find_file_2SD("/mnt/mmc0/media/event/", ".mdt", nullptr, "w"), 0);

    // The flag is set last because it would cut short the walks above; the same call found two
    // files before.
    GetGlobalStatus()->SetThreadQuit(1);  // a stop request ends the walk
    EXPECT_EQ(find_file_2SD("/mnt/mmc0/media/normal", ".mdt", nullptr, "w"), 0);
}

TEST_F(MediaScanTest, EcallStartSequence) {
    MediaScan_Ecall();
    EXPECT_EQ(GetGlobalSystem()->GetEcallFileSeqNum(), 1u);
    root.write("/mnt/mmc0/ecall/0000000007_20140321_070000_001.mdt", "12345");
    root.write("/mnt/mmc0/ecall/0000000012_20140321_080000_001.mdt", "123");
    root.write("/mnt/mmc0/ecall/0000000099_2014032x_080000_001.mdt", "");  // refused name
    root.write("/mnt/mmc0/ecall/0000000098_20140321_080000_001.mdx", "");  // not an .mdt
    MediaScan_Ecall();
    // Here the date is checked as well: accepting 99 would give 100, and counting the .mdx would
    // give 99. The highest accepted number is 12.
    EXPECT_EQ(GetGlobalSystem()->GetEcallFileSeqNum(), 13u);
}
}  // namespace
