/*
 * Deletes files and folders on the cards and keeps the disk-space figures current. _remove shrinks
 * a big file through truncate_file before it unlinks it. DeleteEmptyFolderListAt reads a list of
 * folders, lets through those that is_media_folder accepts and tries a plain rmdir; when that
 * fails, remove_folder_forced clears the folder with empty_folder and tries once more. An
 * HourGuard built from the given time keeps the forced path out of the current and the previous
 * hour.
 */
#include "file_remove.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "disk_check.h"
#include "dr_log.h"
#include "global_data.h"
#include "stopwatch.h"
#include "storage_util.h"
#include "thread.h"

namespace {
// Stops at the first non-digit, the terminating zero included, so a string shorter than n is not
// read past its end.
bool all_digits(const char* s, int n) {
    for (int i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Only a day or hour folder of a card's media tree may come out of the list:
// /mnt/mmc[01]/media/(normal|event)/YYYYMMDD or .../YYYYMMDD/HH. A stale or planted line can
// therefore never name anything else.
bool is_media_folder(const char* p, std::string* day, std::string* hour) {
    if (strncmp(p, "/mnt/mmc", 8) != 0 || (p[8] != '0' && p[8] != '1')) return false;
    const char* q = p + 9;
    if (!strncmp(q, "/media/normal/", 14))
        q += 14;
    else if (!strncmp(q, "/media/event/", 13))
        q += 13;
    else
        return false;
    if (strlen(q) < 8 || !all_digits(q, 8)) return false;
    *day = std::string(q, 8);
    q += 8;
    hour->clear();
    if (*q == 0) return true;
    // The order of the tests matters: q[3] is read only after two digits were found in front of
    // it. "/07" is accepted as hour "07", while "/7" and "/07/" are refused.
    if (q[0] != '/' || !all_digits(q + 1, 2) || q[3] != 0) return false;
    *hour = std::string(q + 1, 2);
    return true;
}

bool ends_with(const char* name, const char* tail) {
    size_t a = strlen(name), b = strlen(tail);
    return a >= b && !strcmp(name + a - b, tail);
}

// Day and hour must match at the same index. At 00:10 on 2 January the pairs are 0102/00 and
// 0101/23 (year left out), so hour 23 of 2 January is not guarded.
struct HourGuard {
    std::string day[2], hour[2];  // the hour of now and the hour before
    bool guarded(const std::string& d, const std::string& h) const {
        for (int i = 0; i < 2; i++)
            if (d == day[i] && h == hour[i]) return true;
        return false;
    }
};

// Empties one folder by descriptor: index files and markers go, recordings (.mdt) and anything
// else stay; an hour folder inside a day folder is emptied the same way unless it is guarded.
// Links are removed as links, never followed.
void empty_folder(int dirfd, const std::string& day, const std::string& hour, const HourGuard& g) {
    // closedir also closes the descriptor given to fdopendir. The duplicate takes that, so dirfd
    // stays open for the unlinkat calls below and for the caller, who closes it.
    int dup_fd = dup(dirfd);
    DIR* d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (!d) {
        if (dup_fd >= 0) close(dup_fd);
        return;
    }
    // Names are collected first and removed after closedir, so the folder does not change while it
    // is being read.
    std::vector<std::string> files, hours;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (bsp_fstatat(dirfd, e->d_name, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // An empty hour means this is a day folder. The recursive call passes the hour, so the
            // descent ends after one level.
            if (hour.empty() && strlen(e->d_name) == 2 && all_digits(e->d_name, 2)) hours.push_back(e->d_name);
        } else if (ends_with(e->d_name, ".mdx") || ends_with(e->d_name, ".rtx")) {
            files.push_back(e->d_name);
        }
    }
    closedir(d);
    for (const std::string& f : files) bsp_unlinkat(dirfd, f.c_str(), 0);
    for (const std::string& h : hours) {
        if (g.guarded(day, h)) continue;
        int fd = bsp_openat(dirfd, h.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) continue;
        empty_folder(fd, day, h, g);
        bsp_close(fd);
        // Succeeds only on an empty folder: an hour that still holds recordings stays, and the
        // later rmdir of its day folder then fails as well.
        bsp_unlinkat(dirfd, h.c_str(), AT_REMOVEDIR);
    }
}

// The forced removal of a listed folder that still holds entries.
int remove_folder_forced(const char* path, const std::string& day, const std::string& hour, const HourGuard& g) {
    // The guard is tested here only for a listed hour folder. A day folder passes, and
    // empty_folder skips the guarded hours inside it.
    if ((!hour.empty() && g.guarded(day, hour)) || card_path_has_link(path, 1)) {
        errno = EBUSY;
        return -1;
    }
    int fd = bsp_open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    empty_folder(fd, day, hour, g);
    bsp_close(fd);
    return bsp_rmdir(path);
}
}  // namespace

int truncate_file(const char* path) {
    struct stat st;
    if (!path || bsp_lstat(path, &st) != 0) {
        if (path && errno != ENOENT) LOG_D("Failed to get stat %s - %s\n", path, strerror(errno));
        return 0;
    }
    if (card_path_has_link(path, 0)) return 0;
    if (!S_ISREG(st.st_mode)) return 0;  // a folder or a link: nothing to shrink here
    int fd = bsp_open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        LOG_D("Failed to get stat %s - %s\n", path, strerror(errno));
        return 0;
    }
    if (fstat(fd, &st) != 0) {
        LOG_D("Failed to get stat %s - %s\n", path, strerror(errno));
    } else {
        long long size = st.st_size;
        // A 250 MiB file is cut to 150 and then to 50 MiB, where the loop ends; the rest is left
        // to the unlink in _remove. A failed cut also ends the loop, and the result is still 1.
        while (size >= REMOVE_SHRINK_STEP) {
            size -= REMOVE_SHRINK_STEP;
            if (bsp_ftruncate(fd, size) != 0) break;
            usleep(100);  // lets the card's other writers in between the cuts
        }
        if (fstat(fd, &st) != 0) LOG_D("Failed to get stat %s - %s\n", path, strerror(errno));
    }
    bsp_close(fd);
    return 1;
}

int _remove(const char* path) {
    if (storage_stop_requested()) return 1;
    struct stat st;
    if (!path || !*path || bsp_lstat(path, &st) != 0) return -1;
    if (card_path_has_link(path, 0)) {
        LOG_D("link in the path, not removed: %s\n", path);
        return -1;
    }
    const long long a = thread_monotonic_ms();  // a length of time
    // The result is ignored on purpose of the flow: a link or a small file is not shrunk, and the
    // unlink alone decides whether the removal succeeded.
    truncate_file(path);
    if (bsp_unlink(path) == 0) {
        LOG_D("removed: %s\n", path);
        const int ms = (int)(thread_monotonic_ms() - a);
        if (ms > 0) LOG_I("_remove time : %d\n", ms);
        return 0;
    }
    // Saved at once, because the logging calls may change errno.
    const int e = errno;
    if (e == ENOENT)
        LOG_D("Could not find:  %s - %s\n", path, strerror(e));
    else if (e == EACCES || e == EPERM)
        LOG_D("Access is denied: %s - %s\n", path, strerror(e));
    else
        LOG_D("Unknown error.: %s - %s\n", path, strerror(e));
    return -1;
}

void uppdate_disk_space() {
    if (!gbl) return;
    GlobalRegister* reg = GetGlobalRegister();
    if (reg->sys_status.load() & SYS_STATUS_TERMINATE) return;
    int count = GetGlobalSystem()->GetSD_count();
    if (count <= 0) return;
    // Used share in whole percent, fraction cut off: total 1000 and free 250 give 75. A total of 0
    // returns early to avoid the division, and both returns need the same type for the lambda's
    // deduced result.
    auto share = [](uint32_t total, uint32_t free_k) {
        if (total == 0) {
            LOG_D("ERROR : totalK:%d freeK:%d, percent = %d\n", (int)total, (int)free_k, 0);
            return 0u;
        }
        return (uint32_t)((float)(total - free_k) / (float)total * 100.0f);
    };
    uint64_t sum_total = 0, sum_free = 0;
    // The register has words for two cards only, hence the limit of 2. Priorities count from 1, so
    // i = 0 asks for the first one.
    for (int i = 0; i < count && i < 2; i++) {
        int slot = GetGlobalSystem()->GetSD_Priority_idx(i + 1);
        char mount[16];
        snprintf(mount, sizeof mount, "/mnt/mmc%d", slot);
        uint32_t total = 0, free_k = 0;
        // A failed query discards whatever was filled in, so the card adds nothing to the sums and
        // shows 0 percent.
        if (GetDiskSizeKEx(mount, &total, &free_k) != 0) total = free_k = 0;
        uint32_t pct = share(total, free_k);
        if (i == 0) {
            reg->p1_total_kb = (int32_t)total;
            reg->p1_free_kb = (int32_t)free_k;
            reg->p1_used_percent = (int32_t)pct;
        } else {
            reg->p2_total_kb = (int32_t)total;
            reg->p2_free_kb = (int32_t)free_k;
            reg->p2_used_percent = (int32_t)pct;
        }
        sum_total += total;
        sum_free += free_k;
    }
    reg->disk_free_kb = (int32_t)(uint32_t)sum_free;
    reg->disk_total_kb = (int32_t)(uint32_t)sum_total;
    reg->disk_used_percent = (int32_t)share((uint32_t)sum_total, (uint32_t)sum_free);
}

void DeleteEmptyFolderList() { DeleteEmptyFolderListAt(time(nullptr)); }

void DeleteEmptyFolderListAt(time_t now) {
    FILE* f = bsp_fopen(EMPTY_DIR_LIST, "r");
    if (!f) {
        LOG_D("%s open error. skip delete empty-folder\n", EMPTY_DIR_LIST);
        return;
    }
    HourGuard guard;
    for (int i = 0; i < 2; i++) {
        // Going back 3600 seconds before the conversion lets localtime_r handle the change of day,
        // month or year.
        time_t t = now - i * 3600;
        struct tm tm;
        localtime_r(&t, &tm);
        char d[48], h[16];
        snprintf(d, sizeof d, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        snprintf(h, sizeof h, "%02d", tm.tm_hour);
        guard.day[i] = d;
        guard.hour[i] = h;
    }
    int count = 0;
    char line[128];
    while (fgets(line, sizeof line, f)) {
        // Lengths include the line end: "/mnt/mmc0/media/normal" gives 23, while the shortest day
        // folder, under media/event, gives 31. Skipped lines do not count towards the limit.
        if (strlen(line) <= 28) continue;  // the top folders media/normal and media/event
        count++;
        line[strcspn(line, "\r\n")] = 0;
        LOG_D("del folder[%d] : %s\n", count, line);
        std::string day, hour;
        if (!is_media_folder(line, &day, &hour)) {
            LOG_D("not a media folder, skip: %s\n", line);
        } else if (bsp_rmdir(line) != 0) {
            LOG_D("rmdir fail - %s\n", strerror(errno));
            LOG_D("retry del folder[%d] : %s\n", count, line);
            if (remove_folder_forced(line, day, hour, guard) != 0) LOG_D("fail to remove %s. skip\n", line);
        }
        if (count > 100) {
            LOG_D("remove empty-folder break. cnt(%d)\n", count);
            break;
        }
    }
    fclose(f);
    // The list goes even after the break at the limit, so folders further down are not tried again
    // from it.
    bsp_unlink(EMPTY_DIR_LIST);
    if (count == 0) LOG_D("empty-folder is none. skip\n");
}
