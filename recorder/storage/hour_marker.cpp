/*
 * Maintains an hour's marker file in its day folder together with the line that names it in an
 * hour list under /tmp. update_rtx renames or creates the marker first and then rewrites or
 * appends the last line, while rtx_list_clear_line blanks a line that is finished. Both write
 * under g_list_lock and find a line by its offset, which works because the lines of a list share
 * one width. get_rtx_hour_folder_at goes the other way, from a marker path to its hour folder.
 */
#include "hour_marker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "file_remove.h"
#include "global_data.h"
#include "overwrite.h"
#include "thread.h"

namespace {
// The hour lists are written by the record thread (last line) and cleared by the delete thread.
std::mutex g_list_lock;
// Lists changed by the record thread (under g_list_lock): a rebuild made meanwhile is stale.
unsigned g_list_changes = 0;

bool dual_two_cards() {
    return GetGlobalRegister()->record_type.load() == 3 && GetGlobalSystem()->GetSD_count() == 2;
}

void hour_text(time_t t, char* out, size_t n) {
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(out, n, "%04d%02d%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
}

// Markers of one hour in a day folder, sorted by name.
std::vector<std::string> hour_markers(const char* day_folder, const char* hour_prefix) {
    std::vector<std::string> out;
    struct dirent** names = nullptr;
    // The sequence number is padded to ten digits, so name order is also number order and the
    // first match is the oldest marker. On failure n is negative: the loop does not run and the
    // result is empty.
    int n = bsp_scandir(day_folder, &names, nullptr, alphasort);
    size_t plen = strlen(hour_prefix);
    for (int i = 0; i < n; i++) {
        const char* name = names[i]->d_name;
        size_t len = strlen(name);
        if (len >= plen + 4 && !strncmp(name, hour_prefix, plen) && !strcmp(name + len - 4, ".rtx"))
            out.push_back(std::string(day_folder) + "/" + name);
        free(names[i]);
    }
    if (n > 0) free(names);
    return out;
}

// Type 1 selects the normal list and width, any other value the event ones. A result of -1 can
// come after the marker on the card was already changed, as the list is handled last.
int update_rtx(const char* func, char* day_folder, struct tm* start, unsigned long long seq, int type) {
    if (!day_folder || !start || !gbl) return -1;
    const long long t0 = thread_monotonic_ms();  // a length of time
    const bool dual = dual_two_cards();
    const char* list = type == 1 ? (dual ? RTX_LIST_NORMAL_P1 : RTX_LIST_NORMAL)
                                 : (dual ? RTX_LIST_EVENT_P2 : RTX_LIST_EVENT);
    const int W = type == 1 ? RTX_LINE_NORMAL : RTX_LINE_EVENT;
    const int prefix_len = W - 16;
    char prefix[32], path[160];
    snprintf(prefix, sizeof prefix, "%04d%02d%02d_%02d_", start->tm_year + 1900, start->tm_mon + 1, start->tm_mday,
             start->tm_hour);
    snprintf(path, sizeof path, "%s/%s%010llu.rtx", day_folder, prefix, seq);
    dr_log_printf("D__%s[%04d]: RTX name : %s\n", func, __LINE__, path);

    std::vector<std::string> found = hour_markers(day_folder, prefix);
    if (!found.empty()) {
        dr_log_printf("D__%s[%04d]: RTX exist(%d), rename :[prev]%s -> \n", func, __LINE__, 1, found[0].c_str());
        dr_log_printf("D__%s[%04d]: RTX exist(%d), rename :[new]%s\n", func, __LINE__, 1, path);
        // The new name may already be among the markers found. The rename then replaces that file,
        // and the loop below passes over it so that the current marker is not deleted.
        if (found[0] != path) bsp_rename(found[0].c_str(), path);
        for (size_t i = 1; i < found.size(); i++) {
            if (found[i] == path) continue;
            dr_log_printf("D__%s[%04d]: remove :%s\n", func, __LINE__, found[i].c_str());
            _remove(found[i].c_str());
        }
    } else {
        int fd = bsp_open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0777);
        if (fd < 0) {
            dr_log_printf("D__%s[%04d]: cannot open the file : %s\n", func, __LINE__, path);
            return -1;
        }
        dr_log_printf("D__%s[%04d]: Create RTX File: %s\n", func, __LINE__, path);
        bsp_close(fd);
    }

    // A path of another width would shift every later line off the list's grid.
    if ((int)strlen(path) != W - 1) {
        dr_log_printf("D__%s[%04d]: marker path width %d != %d, list not updated\n", func, __LINE__,
                      (int)strlen(path), W - 1);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(g_list_lock);
        int fd = bsp_open(list, O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd < 0) {
            dr_log_printf("D__%s[%04d]: error : file open [ %s]\n", func, __LINE__, list);
            return -1;
        }
        struct stat st;
        off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
        // With three normal lines the size is 177 and the last line starts at 118. The same hour
        // is overwritten at 118, a new hour is appended at 177. A cleared last line holds zero
        // bytes, matches neither test and so also leads to an append.
        off_t last = size >= W ? size - W : 0;
        char buf[101] = {};
        ssize_t got = pread(fd, buf, 100, last);
        if (got < 0) got = 0;
        char line[sizeof path + 1];  // the whole path and its line end
        snprintf(line, sizeof line, "%s\n", path);
        if (got >= W - 1 && memcmp(buf, path, (size_t)(W - 1)) == 0) {
            // the last line already names this marker
        } else if (got >= prefix_len && memcmp(buf, path, (size_t)prefix_len) == 0) {
            bsp_pwrite(fd, line, (size_t)W, last);
            dr_log_printf("D__%s[%04d]: Updated rtx file : %s\n", func, __LINE__, path);
        } else {
            bsp_pwrite(fd, line, (size_t)W, size);
            dr_log_printf("D__%s[%04d]: Attached rtx file : %s\n", func, __LINE__, path);
        }
        bsp_close(fd);
        // Goes up even when the last line already named this marker and nothing was written.
        g_list_changes++;
    }
    const long long spent = thread_monotonic_ms() - t0;
    LOG_T("processing time: %ld.%03ld sec\n", (long)(spent / 1000), (long)(spent % 1000));
    return 0;
}
}  // namespace

std::mutex& rtx_list_mutex() { return g_list_lock; }

unsigned rtx_list_changes() { return g_list_changes; }

// The two public functions differ only in the name they pass for the log; the list is chosen by
// type, not by which one is called.
int update_rtx_normal_2SD(char* day_folder, struct tm* start, unsigned long long seq, int type) {
    return update_rtx(__func__, day_folder, start, seq, type);
}

int update_rtx_event_2SD(char* day_folder, struct tm* start, unsigned long long seq, int type) {
    return update_rtx(__func__, day_folder, start, seq, type);
}

// Here 0 stands for normal, whereas update_rtx takes type 1 for normal.
int get_rtx_line_len(int ne_type) { return ne_type == 0 ? RTX_LINE_NORMAL : RTX_LINE_EVENT; }

int is_rtx_list_line(const char* line, int ne_type) {
    // A cleared line starts with a zero byte, so its strlen is 0 and it does not count as a list
    // line.
    return line && (int)strlen(line) == get_rtx_line_len(ne_type) ? 1 : 0;
}

int get_rtx_hour_folder(const char* marker_path, int ne_type, char* folder, int len) {
    (void)ne_type;
    return get_rtx_hour_folder_at(marker_path, ow_now(), folder, len);
}

int get_rtx_hour_folder_at(const char* marker_path, time_t now, char* folder, int len) {
    if (!folder || len <= 0) return 0;
    memset(folder, 0, (size_t)len);
    if (!marker_path) return 0;
    std::string path(marker_path);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (path.size() < (size_t)RTX_NAME_LEN) return 0;
    const std::string name = path.substr(path.size() - RTX_NAME_LEN);
    // "/mnt/mmc0/media/normal/20240131/20240131_07_0000000042.rtx" gives
    // "/mnt/mmc0/media/normal/20240131/07": the last 26 characters are the name, and its hour
    // starts at offset 9.
    snprintf(folder, (size_t)len, "%s%.2s", path.substr(0, path.size() - RTX_NAME_LEN).c_str(), name.c_str() + 9);
    char cur[32], prev[32];
    hour_text(now, cur, sizeof cur);
    hour_text(now >= 3600 ? now - 3600 : 0, prev, sizeof prev);
    // Compares "YYYYMMDD_HH" for equality only, so any hour other than these two returns 1, even
    // one later than now.
    if (!name.compare(0, 11, cur) || !name.compare(0, 11, prev)) return 0;
    return 1;
}

int rtx_list_clear_line(const char* list, long line_no, int width, const char* expected) {
    if (!list || line_no < 1 || width < 2) return -1;
    std::lock_guard<std::mutex> lock(g_list_lock);
    int fd = bsp_open(list, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    const off_t at = (off_t)(line_no - 1) * width;
    int rc = 1;
    if (expected) {
        std::vector<char> now((size_t)width);
        ssize_t got = pread(fd, now.data(), (size_t)width - 1, at);
        // Pass the marker without its line end: a text of the full width is longer than the width
        // - 1 bytes read and counts as changed. A shorter text matches when the line begins with
        // it.
        size_t n = strlen(expected);
        if (got != width - 1 || n > (size_t)width - 1 || memcmp(now.data(), expected, n) != 0) rc = 0;
    }
    if (rc == 1) {
        std::vector<char> zeros((size_t)width - 1, 0);
        if (bsp_pwrite(fd, zeros.data(), zeros.size(), at) != (ssize_t)zeros.size()) rc = -1;
    }
    bsp_close(fd);
    return rc;
}
