/*
 * Keeps the driving files of the primary card inside a size and a count limit. A start-up scan
 * puts the totals, the next sequence number and the newest record time into the global state;
 * later checks compare those totals with the limits instead of reading the folder again. The
 * deletion walks a sorted list of names, removes files until the totals fit, and takes each
 * removed file off the shared totals. The name of the file being written is held under its own
 * mutex, so that the deletion can pass over it. The totals must have been set before a check means
 * anything.
 */
#include "drvfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "file_remove.h"
#include "global_data.h"
#include "media_scan.h"
#include "stopwatch.h"
#include "storage_util.h"
#include "system_config.h"

namespace {
// Reads up to n characters without looking for the end of the string, so the caller must know the
// length first.
bool digits(const char* s, int n) {
    for (int i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Putting the word together byte by byte works at any alignment and on any byte order: AA 00 EF E5
// becomes 0xE5EF00AA.
uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// seq(10)_YYYYMMDD_hhmmss.drv, every field at its place.
bool drv_name_ok(const char* name) {
    // The length test comes first so that the fixed offsets after it stay inside the string: 10 +
    // 1 + 8 + 1 + 6 + 4 = 30.
    return strlen(name) == 30 && digits(name, 10) && name[10] == '_' && digits(name + 11, 8) && name[19] == '_' &&
           digits(name + 20, 6) && !strcmp(name + 26, ".drv");
}

// The "*.drv" names of a folder, sorted by name, as full paths.
void expand(int slot, std::vector<std::string>* out) {
    char dir[32];
    snprintf(dir, sizeof dir, "/mnt/mmc%d/driving", slot);
    struct dirent** names = nullptr;
    int n = bsp_scandir(dir, &names, nullptr, alphasort);
    // A failed scan returns a negative count, so the loop does not run and the output keeps what
    // it already had.
    for (int i = 0; i < n; i++) {
        // FNM_PERIOD keeps the star from matching a leading dot, so hidden names are left out.
        if (fnmatch("*.drv", names[i]->d_name, FNM_PERIOD) == 0)
            out->push_back(std::string(dir) + "/" + names[i]->d_name);
        free(names[i]);
    }
    if (n > 0) free(names);
}

std::mutex g_open_mutex;
std::string g_open_file;

// Both conditions are needed: a valid card, and the separate word that allows driving files on it.
bool card_usable() {
    return GetGlobalSystem()->GetValidSD() == 1 && GetGlobalRegister()->drv_sd_usable.load() == 1;
}

// The setting times 1024 gives KiB, so 500 becomes 512000. A zero or negative setting gives a
// limit of 0, which no used size is below.
unsigned long long size_limit_k() { return (unsigned long long)(SYS.usr_cfg.sd_driving_maxsize > 0 ? SYS.usr_cfg.sd_driving_maxsize : 0) * 1024ULL; }
// A zero or negative setting falls back to 500 files.
int count_limit() { return SYS.usr_cfg.sd_driving_max_count > 0 ? SYS.usr_cfg.sd_driving_max_count : DRV_COUNT_LIMIT; }
// The size must stay below its limit while the count may reach it: with the limit of 500, 500
// files fit and 501 do not.
bool within(unsigned long long used_k, int count) { return used_k < size_limit_k() && count <= count_limit(); }
}  // namespace

std::string drv_folder() {
    char dir[32];
    // Slot 0 stands in while there is no global state yet.
    snprintf(dir, sizeof dir, "/mnt/mmc%d/driving", gbl ? GetGlobalSystem()->GetSD_P1_idx() : 0);
    return dir;
}

void drv_set_open_file(const char* path) {
    std::lock_guard<std::mutex> lock(g_open_mutex);
    g_open_file = path ? path : "";
}

// The comparison is on exact text, so the writer must report the path in the form drv_folder()
// gives, followed by a slash and the name. With no file open nothing matches, not even an empty
// path.
bool drv_is_open_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_open_mutex);
    return !g_open_file.empty() && g_open_file == path;
}

CDrvInfo::CDrvInfo() {
    std::vector<std::string> paths;
    expand(0, &paths);
    expand(1, &paths);
    // Only the primary card's files are ever trimmed: the other card's must not count against them.
    const std::string primary = drv_folder() + "/";
    // Walks from the last name to the first, so the highest names of slot 1 come first and then
    // those of slot 0. Testing before the decrement ends the unsigned index cleanly: 3 paths are
    // visited as 2, 1, 0.
    for (size_t k = paths.size(); k-- > 0;) {
        const std::string& path = paths[k];
        const char* name = strrchr(path.c_str(), '/') + 1;
        if (!drv_name_ok(name)) {
            LOG_I("invalid name %s\n", path.c_str());
            continue;
        }
        struct stat st;
        if (bsp_lstat(path.c_str(), &st) != 0) {
            LOG_I("invalid stat %s\n", path.c_str());
            continue;
        }
        // 36 + 143 = 179 bytes are the two headers alone, so a file of that size holds no record.
        if (st.st_size <= DRV_MIN_FILE_SIZE) {
            LOG_I("invalid0 size %s, %ld byte, min byte %ld byte\n", path.c_str(), (long)st.st_size,
                  (long)DRV_MIN_FILE_SIZE);
            continue;
        }
        uint64_t seq = 0;
        IsValidFileNameDRV(name, &seq);
        // An entry that is not a regular file adds no size or count, yet its number still moves
        // the sequence below, so that number is not given out again.
        if (S_ISREG(st.st_mode) && path.compare(0, primary.size(), primary) == 0) {
            m_nSize += (uint64_t)st.st_size;
            m_nCount++;
        }
        // Ends as the highest number found plus one: after 7 the value is 8, and a later 5 leaves
        // it there. It stays 0 when no file gives a number.
        if (seq > 0 && seq >= m_nLastSeq) m_nLastSeq = seq + 1;
        // The first path accepted in this backward walk is kept, so a file on slot 1 wins over one
        // on slot 0.
        if (m_pLastFile.empty()) m_pLastFile = path;
        if (S_ISREG(st.st_mode)) ReadRecords(path);
    }
}

// Steps from record to record by their sizes and raises the newest time while times keep growing.
// The time carries over from file to file, so a file whose first record is not later ends at once.
void CDrvInfo::ReadRecords(const std::string& path) {
    int fd = bsp_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // If the size cannot be had it counts as 0, and the check for cut-short records then refuses
    // every record.
    const off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
    off_t pos = 0;
    unsigned char head[DRV_FRAME_EX_HEAD];
    for (;;) {
        // Fewer than 8 bytes left is the normal end of a file.
        if (pread(fd, head, 8, pos) != 8) break;
        const uint32_t id = le32(head);
        off_t whole;
        if (id == DRV_ID_FILE_HEADER) {
            pos += DRV_FILE_HEADER_SIZE;
            continue;
        }
        if (id == DRV_ID_DRV_HEADER) {
            pos += DRV_HEADER_SIZE;
            continue;
        }
        if (id == DRV_ID_FRAME || id == DRV_ID_FRAME_1) {
            whole = DRV_FRAME_SIZE;
            // 12 bytes are enough here, since the time sits at bytes 8 to 11.
            if (pread(fd, head, 12, pos) != 12) break;
        } else if (id == DRV_ID_FRAME_EX || id == DRV_ID_FRAME_EX_1) {
            if (pread(fd, head, DRV_FRAME_EX_HEAD, pos) != DRV_FRAME_EX_HEAD) break;
            // The length is taken as signed, so values from 0x8000 up turn negative and are
            // refused. Bytes 10 01 give 272, and the whole record is then 96 + 272 = 368 bytes.
            int extra = (int16_t)(head[82] | head[83] << 8);
            if (extra < 0 || extra > DRV_EXTRA_MAX) {
                dr_syslog_info("file %s, pos=%ld Invalid ExtraDataSize %d\n", path.c_str(),
                               (long)(pos + DRV_FRAME_EX_HEAD), extra);
                break;
            }
            whole = DRV_FRAME_EX_HEAD + extra;
        } else {
            // Without a known id the length of the record is unknown, so there is no way to find
            // the next one.
            dr_syslog_info("Unknown struct id = %08x, pos = %ld, %lx</error>\n", id, (long)pos, (long)pos);
            break;
        }
        // A record cut short (a power cut during its write) does not count: its time may be torn.
        if (pos + whole > size) break;
        const int32_t t = (int32_t)le32(head + 8);
        pos += whole;
        if (t > m_nLastTime)
            m_nLastTime = t;
        else
            break;  // older files: only their first record is read
    }
    bsp_close(fd);
}

void drvfile_init() {
    if (!gbl) return;
    // On a terminating system, an unusable card or with driving files switched off, the global
    // values stay as they were.
    if ((GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE) || !card_usable() ||
        !SYS.usr_cfg.sd_driving_enable)
        return;
    CDrvInfo info;
    LOG_D("last file name = %s\n", info.GetLastFile());
    LOG_D("Total Drive File Size[SD]:%llu, Count:%d\n", (unsigned long long)info.GetSize(), info.GetCount());
    LOG_D("drv_file_seq_sd = %llu\n", (unsigned long long)info.GetLastSeq());
    GetGlobalSystem()->SetDrvFileSeqNum(info.GetLastSeq());
    GetGlobalSystem()->SetDRVFileInfo_SD(info.GetSize(), info.GetCount());
    GetGlobalRegister()->last_drv_time = info.GetLastTime();
}

void drvfile_recount() {
    if (!gbl) return;
    std::vector<std::string> paths;
    // Lists the primary slot only and applies the same name, type and size tests as the start-up
    // scan, so both ways of counting agree on what a driving file is.
    expand(GetGlobalSystem()->GetSD_P1_idx(), &paths);
    uint64_t size = 0;
    int count = 0;
    for (const std::string& path : paths) {
        struct stat st;
        if (!drv_name_ok(strrchr(path.c_str(), '/') + 1) || bsp_lstat(path.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode) || st.st_size <= DRV_MIN_FILE_SIZE)
            continue;
        size += (uint64_t)st.st_size;
        count++;
    }
    GetGlobalSystem()->SetDRVFileInfo_SD(size, count);
    LOG_D("Drive File Size[SD] recounted on %s: %llu, Count:%d\n", drv_folder().c_str(), (unsigned long long)size,
          count);
    // Must follow the store above, because the check reads the totals back from the global state.
    driving_sd_check();
}

int driving_sd_check() {
    // In these cases the full word is left as it was, so a 0 from here does not mean that there is
    // room.
    if (!gbl || !card_usable() || !SYS.usr_cfg.sd_driving_enable ||
        GetGlobalStatus()->GetOverwritePauseRequest() == 1)
        return 0;
    unsigned long long size = 0;
    int count = 0;
    GetGlobalSystem()->GetDRVFileInfo_SD(&size, &count);
    const unsigned long long used = size / 1024;
    GlobalRegister* reg = GetGlobalRegister();
    if (within(used, count)) {
        LOG_D("Current Drive File Size/Count[SD] !( %llu / %llu), file_count = %d\n", used, size_limit_k(), count);
        // Clears bit 0 alone and leaves the other bits of the word standing.
        reg->drv_data_full &= ~1;
        return 0;
    }
    LOG_D("Over MAX Drive File Size/Count[SD] !( %llu / %llu), file_count = %d\n", used, size_limit_k(), count);
    reg->drv_data_full = 1;
    // The full word is set even with overwrite off; only the return value tells the caller whether
    // deleting is allowed.
    if (SYS.usr_cfg.driving_write_overwrite) return 1;
    LOG_D("OFF : SYS.usr_cfg.driving_write_overwrite(%d)\n", SYS.usr_cfg.driving_write_overwrite);
    return 0;
}

// Returns 1 on every path, so the result does not tell whether anything was removed. The
// driving-space-full word and the shared totals carry the outcome.
int delete_driving_sd() {
    if (!gbl) return 1;
    CGlobalStatus* status = GetGlobalStatus();
    // The folder is fixed for the whole call, so that a change of the primary card can be noticed
    // during the walk.
    const std::string folder = drv_folder();
    if (!card_usable()) {
        // The first 9 characters are the mount point, such as /mnt/mmc0.
        LOG_D("cannot find valid SD Device %s !!\n", folder.substr(0, 9).c_str());
        return 1;
    }
    if (!SYS.usr_cfg.driving_write_overwrite) {
        LOG_D("Overwrite off!!\n");
        return 1;
    }
    if (status->GetThreadQuit() >= 1 || status->GetOverwritePauseRequest() == 1) return 1;
    if (status->GetDC_PowerLoss() == 1) {
        LOG_D("SKIP1 DRV Overwrite by DC-Off\n");
        return 1;
    }
    unsigned long long size = 0;
    // Local copies of the totals steer the loop; the shared ones are adjusted file by file.
    int count = 0;
    GetGlobalSystem()->GetDRVFileInfo_SD(&size, &count);
    {
        CMeasureTime sw;
        // Has to run before the list is examined, or the walk would work from the names of an
        // earlier call.
        make_drv_list(1);
        sw.Check("delete_driving_sd make_drv_list(): ", 0);
    }
    struct stat st;
    if (bsp_stat(DRV_LIST, &st) != 0) {
        LOG_D("error : Failed to get stat drv_list - %s\n", strerror(errno));
        return 1;
    }
    if (st.st_size == 0) {
        LOG_D("No Drive File Exist: drv_list file size = %d\n", (int)st.st_size);
        return 1;
    }
    FILE* list = bsp_fopen(DRV_LIST, "r");
    if (!list) {
        LOG_D("error : file open [ drv_list]\n");
        return 1;
    }
    fork_prevent_dup_fp(list);
    int deleted = 0;
    bool ended = false;
    char line[128];
    while (fgets(line, sizeof line, list)) {
        // Quit, pause and power loss are looked at before every name, so at most the file in hand
        // is finished after such a request.
        if (status->GetThreadQuit() >= 1 || status->GetOverwritePauseRequest() == 1) {
            driving_sd_check();
            ended = true;
            break;
        }
        if (status->GetDC_PowerLoss() == 1) {
            LOG_D("SKIP2 DRV Overwrite by DC-Off\n");
            driving_sd_check();
            ended = true;
            break;
        }
        // Spreads the card load: 24 removals take at least 2.4 s.
        storage_sleep_ms(100);
        const unsigned long long used = size / 1024;
        // Tested again before each file, so no more is removed than needed. With 503 files, a
        // limit of 500 and the size in order, three go and the fourth round stops.
        if (within(used, count)) {
            LOG_D("1.finish removing drv file[SD] (%llu / %llu, cnt = %d)\n", used, size_limit_k(), count);
            driving_sd_check();
            ended = true;
            break;
        }
        if (deleted >= DRV_DELETE_PER_CALL) {
            LOG_D("2.finish removing drv file[SD] (%llu / %llu, cnt = %d, delete cnt = %d)\n", used, size_limit_k(),
                  count, deleted);
            driving_sd_check();
            ended = true;
            break;
        }
        // Ends without the limit check that the other early ends make.
        if (storage_stop_requested()) {
            ended = true;
            break;
        }
        // The primary card changed under the walk (a card given up): the list and the totals
        // are another folder's now.
        if (drv_folder() != folder) {
            ended = true;
            break;
        }
        line[strcspn(line, "\r\n")] = 0;
        // Bare names from the folder walk; anything else is not a driving file of this folder.
        if (strchr(line, '/') || !line[0]) continue;
        std::string path = folder + "/" + line;
        // The size must be read before the removal, because the totals are reduced by it
        // afterwards.
        if (bsp_lstat(path.c_str(), &st) != 0) {
            LOG_D("Failed to get stats %s - %s\n", path.c_str(), strerror(errno));
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (drv_is_open_file(path)) {
            LOG_D("drv file in use, not removed: %s\n", path.c_str());
            continue;
        }
        unsigned long long seq = 0;
        int date = 0, tm = 0;
        char ext[8] = "";
        int fields = sscanf(line, "%10llu_%08d_%06d.%7s", &seq, &date, &tm, ext);
        LOG_D("remove file: %010llu_%08d_%06d.%s has found [%d, size = %ld]\n", seq, date, tm, ext, fields,
              (long)st.st_size);
        // All four fields, sequence, date, time and extension, must be read, or the file is kept.
        if (fields < 4) {
            LOG_D("file name format error !: %s[num = %d]\n", line, fields);
            continue;
        }
        if (_remove(path.c_str()) != 0) {
            LOG_D("Failed to remove drv file !!: %s\n", path.c_str());
            continue;
        }
        // Held at 0, since an unsigned subtraction below zero would wrap to a huge size and keep
        // the loop deleting.
        size = (unsigned long long)st.st_size > size ? 0 : size - (unsigned long long)st.st_size;
        count = count > 0 ? count - 1 : 0;
        deleted++;
        // Reports just this one file instead of storing the local copies, which were taken before
        // the loop and know nothing of files added since.
        GetGlobalSystem()->SubDRVFileInfo_SD((unsigned long long)st.st_size, 1);
    }
    // Reached with ended still false only when the list ran out, the one way out of the loop that
    // has not yet settled the full word.
    if (!ended) driving_sd_check();
    fclose(list);
    return 1;
}
