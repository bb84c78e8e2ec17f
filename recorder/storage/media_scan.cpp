/*
 * Walks the recording folders of a card, matches entry names against a substring, and turns them
 * into counts, list files and next sequence numbers. The searches fill a Walk and hand it to
 * run_walk, which checks and opens the top folder and passes its descriptor to the recursive
 * walk_folder; results come back through the Walk and the returned count. The newest-recording
 * scan adds a depth-tracking state that finds empty hour and day folders. Marker and driving names
 * are checked by fixed character positions, and the e-call scan lists a single folder instead of
 * walking a tree.
 */
#include "media_scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "file_remove.h"
#include "file_utils.h"
#include "global_data.h"
#include "storage_util.h"

#define FILE_OUT(fmt, ...) printf("FILE__%04d: " fmt, __LINE__, ##__VA_ARGS__)

namespace {
// The terminating null is not a digit, so a string shorter than n ends the loop with false before
// anything past it is read.
bool digits(const char* s, int n) {
    for (int i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}
// Does no checking, so the characters must already be known to be digits. Ten digits need the
// 64-bit result: 9999999999 does not fit in 32 bits, while "0000000123" gives 123.
uint64_t value_of(const char* s, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v * 10 + (uint64_t)(s[i] - '0');
    return v;
}

// Newest-recording scan state, handed down the walk.
struct stMediaWalk_t {
    // Starts as 1 so that the first walk_folder call, the one for the top folder, zeroes the
    // counters; nested calls find it 0 and leave them running.
    int32_t reset;
    FILE* empty_list;
    // 0 in the top folder, 1 in a day folder, 2 in an hour folder.
    int32_t depth;
    // Matches since the walk last came back to depth 0, so the test of a day folder covers its
    // hour folders too.
    int32_t found;
};

// Options and results of one walk, shared by reference through the recursion. A pointer left null
// switches its feature off, so a Walk with just a pattern only counts. The pattern is a plain
// substring, not a wildcard.
struct Walk {
    const char* pattern = "";
    FILE* list = nullptr;
    bool bare_names = false;  // list lines hold the bare name (driving list)
    bool pauses = false;
    stMediaWalk_t* media = nullptr;
    char* last = nullptr;      // newest name (media scan)
    uint64_t last_seq = 0;
    void (*add)(const char* path) = nullptr;  // told of each match (media scan)
};

void (*g_add_hook)(const char* path) = nullptr;

// Walks one open folder; `path` is its logical path. Returns the matches of its tree.
int walk_folder(int dirfd, const std::string& path, Walk& w) {
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // dirfd stays usable for the lookups below and for the caller, who closes it.
    int dup_fd = dup(dirfd);
    DIR* d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (!d) {
        if (dup_fd >= 0) close(dup_fd);
        fprintf(stderr, "Cannot read directory '%s': %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    stMediaWalk_t* m = w.media;
    if (m && m->reset) {
        m->depth = 0;
        m->found = 0;
        m->reset = 0;
    }
    // count takes in the subfolders and is returned; own covers this folder alone and decides
    // whether an hour folder is empty.
    int count = 0, own = 0;
    while (struct dirent* e = readdir(d)) {
        // Ends this loop only; the outer levels test the request again at their next entry, so the
        // walk unwinds and closes its descriptors on the way.
        if (storage_stop_requested()) break;
        const char* name = e->d_name;
        if (w.pauses && count > 0 && count % 10 == 0) storage_sleep_ms(1);
        if (strstr(name, w.pattern)) {
            if (w.list) {
                if (w.bare_names)
                    fprintf(w.list, "%s\n", name);
                else
                    fprintf(w.list, "%s/%s\n", path.c_str(), name);
            }
            if (w.last) {
                // A refused name yields 0, so it can be kept only as the first match while last is
                // still empty; a later name with a real sequence replaces it. On equal sequences
                // the earlier name stays.
                uint64_t seq = IsValidMediaFileName(name, 0);
                if (!w.last[0] || seq > w.last_seq) {
                    snprintf(w.last, MEDIA_NAME_BUF, "%.127s", name);
                    w.last_seq = seq;
                }
            }
            // The joined path is a temporary that ends with this statement, so a hook that needs
            // it later must copy it.
            if (w.add) w.add((path + "/" + name).c_str());
            if (m) m->found++;
            count++;
            own++;
        }
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        struct stat st;
        if (bsp_fstatat(dirfd, name, &st) != 0) {
            fprintf(stderr, "Failed to get stat %s - %s\n", name, strerror(errno));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;  // links are not followed out of the tree
        if (w.pauses) storage_sleep_ms(1);
        int fd = bsp_openat(dirfd, name, O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            fprintf(stderr, "Cannot chdir into '%s': %s\n", name, strerror(errno));
            continue;
        }
        // Raised only once the folder is open, so the entries skipped above leave the depth
        // balanced.
        if (m) m->depth++;
        count += walk_folder(fd, path + "/" + name, w);
        bsp_close(fd);
        if (m) {
            m->depth--;
            if (m->depth < 0) LOG_D("EMPTY LIST Error !!!!!\n");
            // Back at depth 0, a day folder has just been finished. Nothing found in it or below
            // it gives a line such as /mnt/mmc0/media/normal/20240105, written after the lines of
            // its hour folders, so the list names children before their parent. found then
            // restarts for the next day.
            if (m->depth == 0) {
                if (m->found == 0 && m->empty_list) fprintf(m->empty_list, "%s/%s\n", path.c_str(), name);
                m->found = 0;
            }
        }
    }
    closedir(d);
    if (m && m->depth == 2 && own == 0 && m->empty_list) fprintf(m->empty_list, "%s\n", path.c_str());
    return count;
}

// The steps the pattern walks share: check the folder, open the list, walk, close.
int run_walk(const char* folder, const char* list, const char* mode, Walk& w) {
    if (!folder || !*folder) return 0;
    struct stat st;
    if (bsp_stat(folder, &st) != 0) {
        fprintf(stderr, "Failed to get stat %s - %s\n", folder, strerror(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "'%s' is not a directory\n", folder);
        return 0;
    }
    // A card folder reached through a link is not walked: its list lines would lead removals
    // off the card.
    int fd = -1;
    // errno is set by hand so that the shared message below names the link as the reason.
    if (card_path_has_link(folder, 1))
        errno = ELOOP;
    else
        fd = bsp_open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Cannot change to directory '%s': %s\n", folder, strerror(errno));
        return 0;
    }
    bool with_list = list && *list;
    if (with_list) {
        w.list = bsp_fopen(list, mode && *mode ? mode : "w");
        // The walk still runs and counts when the list cannot be opened; w.list is then null and
        // no lines are written.
        if (!w.list)
            fprintf(stderr, "error : file open [ %s]\n", list);
        else
            fork_prevent_dup_fp(w.list);
    }
    // Without trailing slashes the joined lines read "folder/name" with one slash; a lone "/" is
    // kept.
    std::string top(folder);
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    int count = walk_folder(fd, top, w);
    bsp_close(fd);
    if (w.list) fclose(w.list);
    w.list = nullptr;
    if (with_list && !file_exists(list)) fprintf(stderr, "There is no pattern file \n");
    return count;
}
}  // namespace

// Since 0 means refused, a name with ten zeros cannot be told from a bad one. What follows the
// tenth digit is not looked at.
uint64_t IsValidMediaFileName(const char* text, int offset) {
    if (!text || offset < 0) return 0;
    const char* p = text + offset;
    for (int i = 0; i < 10; i++) {
        // The end of the text stops the check before anything beyond it is read.
        if (p[i] < '0' || p[i] > '9') {
            FILE_OUT("seq num is not digit\n");
            return 0;
        }
    }
    return value_of(p, 10);
}

int IsValidFileNameDRV(const char* name, uint64_t* seq) {
    if (!name) return 0;
    for (int i = 0; i < 10; i++) {
        if (name[i] < '0' || name[i] > '9') {
            fprintf(stderr, "Invalid drv file format[%s]\n", name);
            return 0;
        }
    }
    if (seq) *seq = value_of(name, 10);  // 64-bit: driving numbers go up to 9,999,999,999
    return 1;
}

namespace {
// Steps 1 to 4 of the marker check; the marker name's offset into `marker`.
int rtx_accept(const char* path, int kind, uint64_t* seq, int* marker) {
    int day_at, name_at;
    if (kind == MEDIA_KIND_NORMAL) {
        day_at = 23;
        name_at = 32;
    } else if (kind == MEDIA_KIND_EVENT) {
        day_at = 22;
        name_at = 31;
    } else {
        LOG_D("Unknown Type:%d!!!\n", kind);
        return 0;
    }
    // A marker name is 26 characters: nothing is read past the end of a shorter path.
    if (!path || strlen(path) < (size_t)name_at + 26 || memcmp(path + day_at, path + name_at, 8) != 0) {
        fprintf(stderr, "Invalid rtt file[%s]\n", path ? path : "");
        return 0;
    }
    if (!digits(path + name_at + 12, 10)) {
        fprintf(stderr, "Invalid rtt file format[%s]\n", path);
        return 0;
    }
    if (seq) *seq = value_of(path + name_at + 12, 10);
    *marker = name_at;
    return 1;
}
}  // namespace

// The outputs are filled before the folder test, so they hold for -1 as well as for 1; a refused
// path leaves them untouched.
int CheckFileNameRTX(const char* path, uint64_t* seq, uint32_t* date, uint32_t* hour, int kind) {
    int at = 0;
    uint64_t s = 0;
    if (!rtx_accept(path, kind, &s, &at)) return 0;
    if (seq) *seq = s;
    int d = 0, h = 0;
    // A name that does not open with eight digits, an underscore and two digits is not refused
    // here: date and hour stay 0 and the folder tested below is 00.
    if (digits(path + at, 8) && path[at + 8] == '_' && digits(path + at + 9, 2)) {
        d = (int)value_of(path + at, 8);
        h = (int)value_of(path + at + 9, 2);
    }
    if (date) *date = (uint32_t)d;
    if (hour) *hour = (uint32_t)h;
    char folder[160];
    // at - 1 stops just before the slash ahead of the marker name: 31 characters such as
    // /mnt/mmc0/media/normal/20240105, to which hour 13 adds /13/.
    snprintf(folder, sizeof folder, "%.*s/%02d/", at - 1, path, h);
    struct stat st;
    if (bsp_stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
    printf("check folder_name[NONE] = %s\n", folder);
    return -1;
}

int IsValidFileNameRTX_2SD(const char* path, uint64_t* seq, int kind) {
    int at = 0;
    return rtx_accept(path, kind, seq, &at);
}

int GetDupSeqNumber(int) { return 1; }

int find_file_2SD(const char* folder, const char* pattern, const char* list, const char* mode) {
    Walk w;
    w.pattern = pattern ? pattern : "";
    w.pauses = true;
    return run_walk(folder, list, mode, w);
}

int find_file_drv(const char* folder, const char* pattern, const char* list, const char* mode) {
    Walk w;
    w.pattern = pattern ? pattern : "";
    w.pauses = true;
    w.bare_names = true;
    return run_walk(folder, list, mode, w);
}

namespace {
int find_last_file(const char* folder, const char* pattern, const char* list, char* last,
                   void (*add)(const char* path));
}

// Passes no hook, so this search does not report to the function set by media_scan_set_add_hook.
int media_find_last_file(const char* folder, const char* pattern, const char* list, char* last) {
    return find_last_file(folder, pattern, list, last, nullptr);
}

void media_scan_set_add_hook(void (*fn)(const char* path)) {
    g_add_hook = fn;
}

namespace {
// last is read before the walk as well as written: a name already in it is the one to beat, so a
// fresh search needs it empty. The empty-folder list is opened for appending, so the lines of
// several scans add up.
int find_last_file(const char* folder, const char* pattern, const char* list, char* last,
                   void (*add)(const char* path)) {
    stMediaWalk_t media = {1, nullptr, 0, 0};
    media.empty_list = bsp_fopen(EMPTY_DIR_LIST, "a");
    if (!media.empty_list)
        LOG_D("%s open error\n", EMPTY_DIR_LIST);
    else
        fork_prevent_dup_fp(media.empty_list);
    Walk w;
    w.pattern = pattern ? pattern : "";
    w.media = &media;
    w.last = last;
    w.add = add;
    if (last && last[0]) w.last_seq = IsValidMediaFileName(last, 0);
    int count = run_walk(folder, list, "w", w);
    if (media.empty_list) fclose(media.empty_list);
    if (last && last[0]) LOG_D("last_file_name %s\n", last);
    LOG_D("ExistFile %d\n", count);
    return count;
}
}  // namespace

// An unknown kind leaves the folder empty, skips the walk and returns 1 with a count of 0. With
// 0000000123 as the highest sequence found, the result is 124.
uint64_t GetLastMediaFile_2SD(char* name, int slot, int kind, int* count) {
    _remove(FILE_LIST);
    char folder[64] = "";
    if (kind == MEDIA_KIND_NORMAL)
        snprintf(folder, sizeof folder, "/mnt/mmc%d/media/normal", slot);
    else if (kind == MEDIA_KIND_EVENT)
        snprintf(folder, sizeof folder, "/mnt/mmc%d/media/event", slot);
    else
        LOG_D("Unknown Type!!!!\n");
    LOG_D("dir path : %s\n", folder);
    char newest[MEDIA_NAME_BUF];
    memset(newest, 0, sizeof newest);
    int found = folder[0] ? find_last_file(folder, ".mdt", nullptr, newest, g_add_hook) : 0;
    LOG_D("MMC%d, %s file count %d\n", slot, kind == MEDIA_KIND_NORMAL ? "Normal" : "Event", found);
    if (count) *count = found;
    uint64_t highest = newest[0] ? IsValidMediaFileName(newest, 0) : 0;
    LOG_D("file_seq = %llu\n", (unsigned long long)highest);
    if (name) snprintf(name, MEDIA_NAME_BUF, "%s", newest);
    return highest + 1;
}

int media_count_recordings(int slot, int kind) {
    // Must come first: the folder choice below has only two outcomes and would treat an unknown
    // kind as event.
    if ((slot != 0 && slot != 1) || (kind != MEDIA_KIND_NORMAL && kind != MEDIA_KIND_EVENT)) return 0;
    char folder[64];
    snprintf(folder, sizeof folder, "/mnt/mmc%d/media/%s", slot, kind == MEDIA_KIND_NORMAL ? "normal" : "event");
    Walk w;
    w.pattern = ".mdt";
    return run_walk(folder, nullptr, nullptr, w);
}

uint64_t GetLastSeqEcall(const char* pattern) {
    if (!pattern) return 0;
    // The pattern's folder is listed and its last component matched, as the shell's expansion
    // would (sorted by name), without leaving the board's logical paths.
    const char* slash = strrchr(pattern, '/');
    std::string dir = slash ? std::string(pattern, (size_t)(slash - pattern)) : std::string(".");
    const char* glob_part = slash ? slash + 1 : pattern;
    struct dirent** names = nullptr;
    int n = bsp_scandir(dir.empty() ? "/" : dir.c_str(), &names, nullptr, alphasort);
    uint64_t result = 0;
    long long total = 0;
    int files = 0;
    // A failed scan gives n = -1, which skips both this loop and the free of the array below.
    for (int i = n - 1; i >= 0; i--) {
        const char* name = names[i]->d_name;
        if (name[0] != '.' && fnmatch(glob_part, name, FNM_PERIOD) == 0) {
            std::string path = dir + "/" + name;
            // seq(10)_YYYYMMDD_hhmmss_dup(3).mdt, every field at its fixed position.
            bool ok = strlen(name) == 34 && digits(name, 10) && name[10] == '_' && digits(name + 11, 8) &&
                      name[19] == '_' && digits(name + 20, 6) && name[26] == '_' && digits(name + 27, 3) &&
                      !strcmp(name + 30, ".mdt");
            uint64_t seq = ok ? value_of(name, 10) : 0;
            struct stat st;
            if (!ok) {
                LOG_I("invalid name %s\n", path.c_str());
            } else if (bsp_lstat(path.c_str(), &st) != 0) {
                LOG_I("invalid stat %s\n", path.c_str());
            } else {
                // Only regular files enter the count and the size, but another kind of entry with
                // a valid name still raises the sequence.
                if (S_ISREG(st.st_mode)) {
                    total += st.st_size;
                    files++;
                    LOG_I("e-call list %s\n", path.c_str());
                }
                // result is already one past the highest sequence seen, hence >=: with result 6, a
                // 6 moves it to 7 and a 5 changes nothing.
                if (seq > 0 && seq >= result) result = seq + 1;
            }
        }
        free(names[i]);
    }
    if (n > 0) free(names);
    LOG_DBG("e-call next seq(%d), file count(%d), file size(%d)\n", (int)result, files, (int)total);
    return result;
}

int MediaScan_Ecall() {
    uint64_t seq = 0;
    if (dir_exists("/mnt/mmc0/ecall")) seq = GetLastSeqEcall("/mnt/mmc0/ecall/*.mdt");
    // 0 stands for a missing folder as well as for no usable name; numbering then starts at 1.
    if (seq == 0) seq = 1;
    LOG_DBG("e-call start seq(%d)\n", (int)seq);
    if (gbl) GetGlobalSystem()->SetEcallFileSeqNum(seq);
    return 0;
}
