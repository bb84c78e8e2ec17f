/*
 * Checks the hour markers in a day folder and the lists that hold their paths. An update call
 * leaves one marker for the given hour, named after the sequence passed in, and mirrors its path
 * as a fixed-width line in a list chosen by kind, record mode and number of cards. The later tests
 * work on such lines: one derives the hour folder and compares its hour with a clock, another
 * clears a line in place. Cards, file tree and local times come from the fixture.
 */
#include "hour_marker.h"

#include "dr_log.h"
#include "overwrite_fixture.h"

namespace {
using HourMarkerTest = OverwriteTest;

const char* kDay = "/mnt/mmc0/media/normal/20140321";

TEST_F(HourMarkerTest, MarkerFollowsTheNewestRecordingOfItsHour) {
    cards({0}, 1);
    char day[64];
    snprintf(day, sizeof day, "%s", kDay);
    root.mkdirs(kDay);
    struct tm tm = {};
    // tm_year counts from 1900 and tm_mon from 0, so 114 and 2 stand for March 2014.
    tm.tm_year = 114;
    tm.tm_mon = 2;
    tm.tm_mday = 21;
    tm.tm_hour = 7;
    const std::string m41 = std::string(kDay) + "/20140321_07_0000000041.rtx";
    const std::string m42 = std::string(kDay) + "/20140321_07_0000000042.rtx";
    const std::string m50 = std::string(kDay) + "/20140321_08_0000000050.rtx";

    // First recording of the hour on an empty list: marker made, line at byte 0.
    CLogCapture log;
    update_rtx_normal_2SD(day, &tm, 41, 1);
    EXPECT_TRUE(has(m41));
    EXPECT_EQ(root.read(RTX_LIST_NORMAL), m41 + "\n");
    EXPECT_TRUE(log.Contains("Attached rtx file : " + m41));

    // Second recording of the hour: the marker takes the new name, the last line is rewritten.
    log.Clear();
    // Both names have the same length, so the new path fits exactly over the old line and the list
    // stays at one line.
    update_rtx_normal_2SD(day, &tm, 42, 1);
    EXPECT_FALSE(has(m41));
    EXPECT_TRUE(has(m42));
    EXPECT_EQ(root.read(RTX_LIST_NORMAL), m42 + "\n");
    EXPECT_TRUE(log.Contains("Updated rtx file : " + m42));

    // The same call again writes nothing.
    log.Clear();
    update_rtx_normal_2SD(day, &tm, 42, 1);
    EXPECT_EQ(root.read(RTX_LIST_NORMAL), m42 + "\n");
    // The shared tail of the "Attached" and "Updated" messages is searched, so neither may have
    // been logged.
    EXPECT_FALSE(log.Contains("rtx file :"));

    // A new hour appends on the 59-byte grid.
    tm.tm_hour = 8;
    // The last argument picks the list, not the function's name: the event function called with 1
    // extends the normal list.
    update_rtx_event_2SD(day, &tm, 50, 1);
    ASSERT_EQ(root.read(RTX_LIST_NORMAL), m42 + "\n" + m50 + "\n");
    EXPECT_EQ(root.read(RTX_LIST_NORMAL).size(), 2u * RTX_LINE_NORMAL);
}

TEST_F(HourMarkerTest, StaleMarkersOfAnHourCollapseIntoOne) {
    cards({0}, 1);
    // These markers are written straight to the folder and are in no list, so the update has to
    // find them by day and hour in their names.
    root.write(std::string(kDay) + "/20140321_07_0000000003.rtx", "");
    root.write(std::string(kDay) + "/20140321_07_0000000009.rtx", "");
    root.write(std::string(kDay) + "/20140321_06_0000000001.rtx", "");
    char day[64];
    snprintf(day, sizeof day, "%s", kDay);
    struct tm tm = {};
    tm.tm_year = 114;
    tm.tm_mon = 2;
    tm.tm_mday = 21;
    tm.tm_hour = 7;
    update_rtx_normal_2SD(day, &tm, 12, 1);
    EXPECT_FALSE(has(std::string(kDay) + "/20140321_07_0000000003.rtx"));
    EXPECT_FALSE(has(std::string(kDay) + "/20140321_07_0000000009.rtx"));
    EXPECT_TRUE(has(std::string(kDay) + "/20140321_07_0000000012.rtx"));
    EXPECT_TRUE(has(std::string(kDay) + "/20140321_06_0000000001.rtx"));  // another hour
}

TEST_F(HourMarkerTest, ListByKindAndDualMode) {
    struct Case {
        int mode;
        std::vector<int> slots;
        int type;
        const char* list;
        int width;
    } cases[] = {
        {1, {0}, 1, RTX_LIST_NORMAL, 59},        {1, {0}, 2, RTX_LIST_EVENT, 58},
        {3, {0}, 2, RTX_LIST_EVENT, 58},         {3, {0, 1}, 1, RTX_LIST_NORMAL_P1, 59},
        {3, {0, 1}, 2, RTX_LIST_EVENT_P2, 58},   {1, {0, 1}, 2, RTX_LIST_EVENT, 58},
    };
    for (const Case& c : cases) {
        cards(c.slots, c.mode);
        // Events go to the second card only with mode 3 and two cards; mode 3 with one card, or
        // mode 1 with two, stays on slot 0 and the common list.
        int slot = c.type == 1 ? 0 : (c.mode == 3 && c.slots.size() == 2 ? 1 : 0);
        char day[64];
        snprintf(day, sizeof day, "/mnt/mmc%d/media/%s/20140321", slot, c.type == 1 ? "normal" : "event");
        root.mkdirs(day);
        struct tm tm = {};
        tm.tm_year = 114;
        tm.tm_mon = 2;
        tm.tm_mday = 21;
        tm.tm_hour = 7;
        update_rtx_normal_2SD(day, &tm, 5, c.type);
        std::string text = root.read(c.list);
        EXPECT_EQ((int)text.size(), c.width) << c.list;
        EXPECT_EQ(text, std::string(day) + "/20140321_07_0000000005.rtx\n") << c.list;
        // Three cases expect the same line in RTX_LIST_EVENT, so each case starts with an emptied
        // /tmp rather than with what an earlier one left there.
        wipe("/tmp");
        root.mkdirs("/tmp");
    }
}

TEST_F(HourMarkerTest, CurrentAndPreviousHourAreKept) {
    const char* marker = "/mnt/mmc0/media/normal/20140321/20140321_07_0000000042.rtx\n";
    char folder[128];
    struct Case {
        int hour_now;
        // 0 for the marker's own hour and the one after it, else 1. For an hour 07 marker, 07:30
        // and 08:30 give 0, 09:30 gives 1, and so does 06:30, a clock behind the marker.
        int answer;
    } cases[] = {{7, 0}, {8, 0}, {9, 1}, {6, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(get_rtx_hour_folder_at(marker, local_at(2014, 3, 21, c.hour_now), folder, sizeof folder), c.answer)
            << c.hour_now;
        // The folder is filled in whichever answer is given.
        EXPECT_STREQ(folder, "/mnt/mmc0/media/normal/20140321/07");
    }
    // Just after midnight the previous hour is yesterday's 23.
    EXPECT_EQ(get_rtx_hour_folder_at("/mnt/mmc0/media/normal/20140320/20140320_23_0000000042.rtx",
                                     local_at(2014, 3, 21, 0, 5), folder, sizeof folder),
              0);
    // Kind is 0 for normal and 1 for event here, while the update calls take 1 and 2. An event
    // path is one character shorter, hence 58 against 59.
    EXPECT_EQ(is_rtx_list_line(marker, 0), 1);
    EXPECT_EQ(is_rtx_list_line(marker, 1), 0);
    EXPECT_EQ(get_rtx_line_len(0), 59);
    EXPECT_EQ(get_rtx_line_len(1), 58);
}

TEST_F(HourMarkerTest, ClearingKeepsTheGridAndALineChangedMeanwhile) {
    const std::string a = "/mnt/mmc0/media/normal/20140321/20140321_07_0000000042.rtx";
    const std::string b = "/mnt/mmc0/media/normal/20140321/20140321_08_0000000050.rtx";
    root.write(RTX_LIST_NORMAL, a + "\n" + b + "\n");
    // Line numbers start at 1, and the line is cleared only if it still holds the given path. The
    // 58 path bytes become NUL and the newline stays, so the second line still begins at byte 59.
    EXPECT_EQ(rtx_list_clear_line(RTX_LIST_NORMAL, 1, 59, a.c_str()), 1);
    EXPECT_EQ(root.read(RTX_LIST_NORMAL), std::string(58, '\0') + "\n" + b + "\n");
    // The record thread renamed the line since it was read: it stays.
    EXPECT_EQ(rtx_list_clear_line(RTX_LIST_NORMAL, 2, 59, a.c_str()), 0);
    EXPECT_EQ(lines(RTX_LIST_NORMAL), (std::vector<std::string>{"", b}));
}
}  // namespace
