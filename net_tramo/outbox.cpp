// Queue folders: names and numbering, trimming, the trash, and writing queued files.
#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "email.h"
#include "file_utils.h"
#include "work_name.h"

// Paths of "????_*.eml" and "????_*.sms" in the folder (or only the mails), sorted by bytes.
std::vector<std::string> outbox_list(const char* folder, bool with_sms) {
    std::vector<std::string> paths;
    DIR* d = bsp_opendir(folder);
    if (!d) return paths;
    while (dirent* e = readdir(d)) {
        if (fnmatch("????_*.eml", e->d_name, FNM_PERIOD) == 0 ||
            (with_sms && fnmatch("????_*.sms", e->d_name, FNM_PERIOD) == 0))
            paths.push_back(std::string(folder) + "/" + e->d_name);
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());
    return paths;
}

namespace {
std::atomic<unsigned> g_generation{0};

std::vector<std::string> list_queued(const char* folder, bool with_sms) { return outbox_list(folder, with_sms); }

// Numbers stay four digits: once 9999 is taken, the queued files (at most the trim's count) are
// renumbered from 0000 in their order, so a long-lived folder (the trash) keeps matching the
// listing patterns and stays trimmed. Returns the highest number now in use.
int renumber(const char* folder, const std::vector<std::string>& paths) {
    size_t skip = strlen(folder) + 1;
    int n = 0;
    for (const std::string& p : paths) {
        char target[512];
        snprintf(target, sizeof target, "%s/%04d%s", folder, n, p.c_str() + skip + 4);
        if (p == target || bsp_rename_noreplace(p.c_str(), target) == 0) {
            n++;
        } else {
            LOG_E("rename %s fail, %d\n", p.c_str(), errno);
        }
    }
    // One flush for every name: a cut must not bring old names back beside the next new one,
    // which would then sort before mail queued earlier.
    if (file_sync_folder(folder) != 0) LOG_E("%s not flushed, %d\n", folder, errno);
    LOG_I("%s renumbered, %d files\n", folder, n);
    return n - 1;
}

// A stamp that orders the names queued as 9999 while the folder is full: 'T' (after every hex
// digit, so after a 9999 named the usual way) and the microseconds of the clock, rising by at
// least one from one name to the next, and above `floor` (the highest stamp already queued: a
// clock stepped back or a restart must not sort a new name before them).
std::string order_stamp(long long floor) {
    static std::mutex m;
    static long long last = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long us = (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    {
        std::lock_guard<std::mutex> g(m);
        if (us <= last) us = last + 1;
        if (us <= floor) us = floor + 1;
        last = us;
    }
    char text[24];
    snprintf(text, sizeof text, "T%016llX", (unsigned long long)us);
    return text;
}

char* next_name(const char* folder, char* path, const char* unique, const char* ext, bool trim = true) {
    // The sender holds the lock across a whole send: the caller never waits on it. Without the
    // lock there is no renumbering this time and a full folder queues as 9999, an order stamp in
    // front of the unique part keeping the order of queuing; a later name renumbers. With it,
    // the name is taken under it.
    std::unique_lock<std::recursive_mutex> hold(outbox_lock(), std::try_to_lock);
    if (trim) outbox_trim(folder);
    std::vector<std::string> paths = list_queued(folder, true);
    int highest = -1;
    long long stamped = 0;
    size_t skip = strlen(folder) + 1;
    for (const std::string& p : paths) {
        int n;
        if (p.size() > skip && sscanf(p.c_str() + skip, "%04d_", &n) == 1 && n > highest) highest = n;
        unsigned long long us;
        if (p.size() > skip && sscanf(p.c_str() + skip, "9999_T%16llX", &us) == 1 && (long long)us > stamped)
            stamped = (long long)us;
    }
    if (highest >= 9999 && !hold.owns_lock()) {
        snprintf(path, 256, "%s/9999_%s%s.%s", folder, order_stamp(stamped).c_str(), unique, ext);
        return path;
    }
    if (highest >= 9999) {
        highest = renumber(folder, paths);
        g_generation++;
    }
    snprintf(path, 256, "%s/%04d_%s.%s", folder, highest + 1, unique, ext);
    return path;
}

void ensure_dir(const char* path) {
    struct stat st;
    if (bsp_stat(path, &st) == 0) return;
    if (bsp_mkdir(path, 0755) != 0 && errno != EEXIST) LOG_E("mkdir %s fail, %d\n", path, errno);
}
}  // namespace

std::recursive_mutex& outbox_lock() {
    static std::recursive_mutex lock;
    return lock;
}

unsigned outbox_generation() {
    return g_generation.load();
}

int outbox_trim(const char* folder, int max_files, long max_blocks) {
    std::vector<std::string> paths = list_queued(folder, true);
    int removed = 0;
    size_t first = 0;
    if ((int)paths.size() > max_files) {
        first = paths.size() - (size_t)max_files;
        for (size_t i = 0; i < first; i++) {
            LOG_I("unlink %s by over count\n", paths[i].c_str());
            if (bsp_unlink(paths[i].c_str()) == 0) removed++;
        }
    }
    long sum = 0;
    for (size_t i = paths.size(); i-- > first;) {
        struct stat st;
        if (bsp_lstat(paths[i].c_str(), &st) != 0) {
            LOG_E("lstat fail %s, %d\n", paths[i].c_str(), errno);
            continue;
        }
        if (sum + (long)st.st_blocks >= max_blocks) {
            LOG_I("unlink %s by over size\n", paths[i].c_str());
            if (bsp_unlink(paths[i].c_str()) == 0) removed++;
        }
        sum += (long)st.st_blocks;
    }
    return removed;
}

char* get_mail_name(const char* folder, char* path, const char* unique) {
    return next_name(folder, path, unique, "eml");
}

char* get_inbox_name(const char* folder, char* path, const char* unique) {
    return next_name(folder, path, unique, "eml", false);
}

char* get_sms_name(const char* folder, char* path, const char* unique) {
    return next_name(folder, path, unique, "sms");
}

int trash(const char* path) {
    if (!path) return 0;
    const char* slash = strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    if (name.size() > 5 && name[4] == '_' && name.find('.') != std::string::npos) {
        std::string unique = name.substr(5, name.find('.') - 5);
        ensure_dir(TRAMO_TRASH_DIR);
        char target[256];
        get_mail_name(TRAMO_TRASH_DIR, target, unique.c_str());
        printf("rename %s -> %s\n", path, target);
        // Kept out of the queue on the card: a cut must not send it a second time (a folder not
        // flushed is logged).
        if (file_rename_durable(path, target, FILE_RENAME_NOREPLACE) >= 0) return 0;
        LOG_E("rename %s fail, %d\n", path, errno);
    }
    // A file that cannot be kept is removed, so it is never taken up again as if it were new.
    bsp_unlink(path);
    return 0;
}

int unlink_email(const char* folder, const char* unique) {
    int count = 0;
    size_t at = strlen(folder) + 1 + 5;
    for (const std::string& p : list_queued(folder, false)) {
        const char* hit = strstr(p.c_str(), unique);
        if (hit && hit == p.c_str() + at) {
            printf("unlink %s\n", p.c_str());
            trash(p.c_str());
            count++;
        }
    }
    if (count == 0) printf("Can't found %s email\n", unique);
    return count;
}

FILE* outbox_open(const char* path) {
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = bsp_fopen(tmp.c_str(), "w+");
    if (!f) LOG_E("fopen %s fail, %d\n", tmp.c_str(), errno);
    return f;
}

void outbox_discard(FILE* f, const char* path) {
    if (f) fclose(f);
    std::string tmp = std::string(path) + ".tmp";
    bsp_unlink(tmp.c_str());
}

namespace {
// "<base><ext>" of a queued name: its extension (".eml", ".sms") kept apart, so a taken name gets
// its suffix before it. False when the longest suffixed name would not fit the caller's 256 bytes.
bool split_queued_name(const char* path, std::string* base, std::string* ext) {
    const std::string p = path;
    *base = p;
    ext->clear();
    size_t dot = p.rfind('.');
    size_t slash = p.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        *base = p.substr(0, dot);
        *ext = p.substr(dot);
    }
    return base->size() + ext->size() + 4 < 256;
}
}  // namespace

int outbox_put(char* path, const void* data, size_t len) {
    std::string tmp = std::string(path) + ".tmp";
    std::string base, ext, final_path;
    if (!split_queued_name(path, &base, &ext)) {
        LOG_E("name too long %s\n", path);
        return -1;
    }
    const int rc = work_put_free(tmp.c_str(), data, len, base.c_str(), ext.c_str(), &final_path);
    if (rc != 0) {
        LOG_E("queue %s fail (%d), %d\n", path, rc, errno);
        return -1;
    }
    snprintf(path, 256, "%s", final_path.c_str());
    return 0;
}

int outbox_commit(FILE* f, char* path) {
    if (!f) return -1;
    std::string tmp = std::string(path) + ".tmp";
    bool ok = !ferror(f) && bsp_fsync_stream(f) == 0;
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        LOG_E("write %s fail, %d\n", tmp.c_str(), errno);
        bsp_unlink(tmp.c_str());
        return -1;
    }
    // Never replace a queued file that has not gone out yet: take the next free suffix.
    std::string final_path = path;
    std::string base, ext;
    // A rename that refuses an existing target: a name whose check failed is never taken as free.
    // (The caller's buffer holds 256 bytes: the longest name with a suffix must fit.)
    if (!split_queued_name(path, &base, &ext) ||
        work_rename_free(tmp.c_str(), base.c_str(), ext.c_str(), &final_path) != 0) {
        LOG_E("rename %s fail, %d\n", tmp.c_str(), errno);
        bsp_unlink(tmp.c_str());
        return -1;
    }
    snprintf(path, 256, "%s", final_path.c_str());
    return 0;
}

int outbox_write_sms(const char* folder, const char* numbers, const char* text, char* path) {
    char unique[33];
    get_sms_name(folder, path, get_unique_text(unique));
    FILE* f = outbox_open(path);
    if (!f) return -1;
    char* clean = (char*)malloc(strlen(numbers ? numbers : "") + 1);
    if (!clean) {
        outbox_discard(f, path);
        return -1;
    }
    fprintf(f, "To: %s\r\n\r\n%s", strip_control(numbers ? numbers : "", clean), text ? text : "");
    free(clean);
    return outbox_commit(f, path);
}
