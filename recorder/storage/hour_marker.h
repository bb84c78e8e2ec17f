// Hour markers on the cards (an empty file per clock hour named after the newest recording of
// the hour) and the hour lists in /tmp that name them, oldest hour first.
#pragma once

#include <stdint.h>
#include <time.h>

#include <mutex>

// Hour lists: one marker path and a line end per line, on a fixed grid (line k starts at
// (k - 1) x width); a finished line is cleared in place (zero bytes, line end kept).
constexpr const char* RTX_LIST_NORMAL = "/tmp/rtx_list_normal";
constexpr const char* RTX_LIST_EVENT = "/tmp/rtx_list_event";
constexpr const char* RTX_LIST_NORMAL_P1 = "/tmp/rtx_list_normal_p1";
constexpr const char* RTX_LIST_EVENT_P1 = "/tmp/rtx_list_event_p1";
constexpr const char* RTX_LIST_NORMAL_P2 = "/tmp/rtx_list_normal_p2";
constexpr const char* RTX_LIST_EVENT_P2 = "/tmp/rtx_list_event_p2";
constexpr int RTX_LINE_NORMAL = 59;  // 58-character path and a line end
constexpr int RTX_LINE_EVENT = 58;
constexpr int RTX_NAME_LEN = 26;     // YYYYMMDD_HH_<seq 10>.rtx

// Called by the recording engine right after it created a continuous (type 1) or event (type 2)
// recording: renames (or creates) the hour's marker after `seq` and rewrites or appends the last
// line of the hour list. `day_folder` is ".../media/normal/YYYYMMDD" without a final slash.
int update_rtx_normal_2SD(char* day_folder, struct tm* start, unsigned long long seq, int type);
int update_rtx_event_2SD(char* day_folder, struct tm* start, unsigned long long seq, int type);

// 59 for ne_type 0 (normal), 58 for 1 (event).
int get_rtx_line_len(int ne_type);
// 1 when the line as read (with its line end) has the list's width.
int is_rtx_list_line(const char* line, int ne_type);
// The hour folder of a marker path into `folder` (cleared first); 1, or 0 when the marker's
// hour is the current or the previous clock hour (the folder is written in both cases).
int get_rtx_hour_folder(const char* marker_path, int ne_type, char* folder, int len);
int get_rtx_hour_folder_at(const char* marker_path, time_t now, char* folder, int len);

// Clears line `line_no` (from 1) of an hour list in place when it still holds `expected`
// (nullptr: whatever it holds). The record thread rewrites the last line of the same list, so
// both take one lock and the line is read again under it: 1 cleared, 0 changed meanwhile, -1.
int rtx_list_clear_line(const char* list, long line_no, int width, const char* expected);

// The lock of the hour lists' writers (the record thread's last line, the delete thread's cleared
// lines); whoever rebuilds the lists whole holds it meanwhile.
std::mutex& rtx_list_mutex();
// How often the record thread changed the hour lists (read it under rtx_list_mutex).
unsigned rtx_list_changes();
