/*
 * Keeps two levels of lists that decide which recording is overwritten next. A walk of the cards
 * gathers marker paths into hour lists, which are cut down to one marker per hour and sorted by
 * age. The recordings of a chosen hour folder then go into a target list, from which one recording
 * is removed per call. The lists are plain files on a fixed line grid, so a finished line can be
 * blanked in place without moving the others. The caller's overwrite info carries the state
 * between calls: the remembered hour folder and count, the life counts and the size totals. Hour
 * lists can also be rebuilt while recording goes on, with a change counter and a mutex guarding
 * the swap.
 */
#include "overwrite_lists.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "file_remove.h"
#include "file_utils.h"
#include "global_data.h"
#include "hour_marker.h"
#include "media_scan.h"
#include "sd_card.h"
#include "storage_util.h"

namespace {
// The position in this table is also the index into life_count, through life_index, so reordering
// the names would hand each list another list's count.
const char* const kTargetLists[6] = {OW_LIST_N_TARGET,    OW_LIST_E_TARGET,    OW_LIST_N_TARGET_P1,
                                     OW_LIST_N_TARGET_P2, OW_LIST_E_TARGET_P1, OW_LIST_E_TARGET_P2};
// Used only for clearing, so the order carries no meaning here.
const char* const kHourLists[6] = {RTX_LIST_NORMAL,    RTX_LIST_EVENT,    RTX_LIST_NORMAL_P1,
                                   RTX_LIST_EVENT_P1, RTX_LIST_NORMAL_P2, RTX_LIST_EVENT_P2};

// Sorts stop on quit, terminate or a card format.
bool sort_stop() {
    if (OW_Is_quit()) return true;
    return gbl && (GetGlobalRegister()->sys_status.load() & (SYS_STATUS_TERMINATE | SYS_STATUS_FORMAT)) != 0;
}

// A missing file gives -1 and an empty one 0, so a test for "> 0" covers both, while the log lines
// can tell them apart.
off_t size_of(const char* path) {
    struct stat st;
    return bsp_stat(path, &st) == 0 ? st.st_size : -1;
}

// Lines keep their newline, so the width checks count it and write_lines can put them back
// unchanged. `ok` separates a list that cannot be opened from one that is empty, as both return no
// lines.
std::vector<std::string> read_lines(const char* path, bool* ok) {
    std::vector<std::string> lines;
    FILE* f = bsp_fopen(path, "r");
    *ok = f != nullptr;
    if (!f) return lines;
    fork_prevent_dup_fp(f);
    // getline allocates and grows this buffer itself, so one free after the loop is enough for all
    // the lines.
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, f)) >= 0) lines.emplace_back(buf, (size_t)n);
    free(buf);
    fclose(f);
    return lines;
}

// Writes the lines as the list's whole content; 0 or -1.
int write_lines(const char* path, const std::vector<const std::string*>& lines) {
    FILE* f = bsp_fopen(path, "w");
    if (!f) {
        LOG_D("error : file open [ %s]\n", path);
        return -1;
    }
    fork_prevent_dup_fp(f);
    for (const std::string* l : lines) fwrite(l->data(), 1, l->size(), f);
    fclose(f);
    return 0;
}

// One card's markers of a kind into a list; the count.
int collect_markers(int slot, const char* kind, const char* list, const char* mode) {
    char folder[48];
    snprintf(folder, sizeof folder, "/mnt/mmc%d/media/%s", slot, kind);
    return find_file_2SD(folder, ".rtx", list, mode);
}

// Gives each card its own list, chosen by priority and not by slot number, so P1 may be either
// slot. A list without markers is not sorted, and for events a missing or empty list is only
// logged.
void build_dual(const char* kind, const char* list_p1, const char* list_p2, int type) {
    CGlobalSystem* sys = GetGlobalSystem();
    const bool normal = type == 1;
    LOG_D("Create New Dual %s rtx list\n", kind);
    int n = collect_markers(sys->GetSD_P1_idx(), kind, list_p1, "w");
    LOG_D("found p1 %s rtx count %d\n", kind, n);
    if (n > 0) sort_rtx_file_2SD(const_cast<char*>(list_p1), type);
    if (!normal) {
        if (!file_exists(list_p1))
            LOG_D("create fail rtx list p1 event\n");
        else if (size_of(list_p1) == 0)
            LOG_D("%s, p1 event size zero!\n", list_p1);
    }
    n = collect_markers(sys->GetSD_P2_idx(), kind, list_p2, "w");
    LOG_D("found p2 %s rtx count %d\n", kind, n);
    if (n > 0) sort_rtx_file_2SD(const_cast<char*>(list_p2), type);
    if (!normal) {
        if (!file_exists(list_p2))
            LOG_D("create fail rtx list p2 event\n");
        else if (size_of(list_p2) == 0)
            LOG_D("%s, p2 event size zero!\n", list_p2);
    }
}

// Joins the markers of up to two cards in one list and sorts once at the end, so the hours of both
// cards are merged by age.
void build_all(const char* kind, const char* list, int type) {
    CGlobalSystem* sys = GetGlobalSystem();
    LOG_D("Create New %s rtx list\n", kind);
    // The cards are appended with mode "a", so an old list left here would keep its lines and
    // repeat its markers.
    _remove(list);
    int total = 0;
    int cards = sys->GetSD_count();
    for (int p = 1; p <= cards && p <= 2; p++) {
        int slot = sys->GetSD_Priority_idx(p);
        if (slot == 0 || slot == 1) total += collect_markers(slot, kind, list, "a");
    }
    LOG_D("found %s rtx count %d\n", kind, total);
    if (total > 0) sort_rtx_file_2SD(const_cast<char*>(list), type);
    if (!file_exists(list))
        LOG_D("create fail rtx list %s\n", kind);
    else if (size_of(list) == 0)
        LOG_D("%s, size zero!\n", list);
}

// The name must match a table entry exactly; null or another name gives -1, which the caller takes
// as "no life count".
int life_index(const char* list) {
    for (int i = 0; i < 6; i++)
        if (list && !strcmp(list, kTargetLists[i])) return i;
    return -1;
}

// With two cards in dual use, priority 1 lowers the P1 counter and any other priority the P2 one.
// It is called for the .mdt alone, so a recording made of two files is counted once.
void lower_counter(stOverwriteInfo_t* info, bool normal) {
    CGlobalSystem* sys = GetGlobalSystem();
    if (SD_get_DualCard() == 1) {
        if (info->priority == 1)
            normal ? sys->SubNormalFileCount_P1(1) : sys->SubEventFileCount_P1(1);
        else
            normal ? sys->SubNormalFileCount_P2(1) : sys->SubEventFileCount_P2(1);
    } else {
        normal ? sys->SubNormalFileCount(1) : sys->SubEventFileCount(1);
    }
}

// Removes one file of a recording; its KB (at least 1) on success, 0 on failure, -1 quitting.
// A failed removal may still have cut the file short before its unlink: the KB those cuts freed
// are added to `cut_k`, or the used size would stay above what the card holds and the overwrite
// would remove a recording the limits keep.
int remove_counted(const char* path, stOverwriteInfo_t* info, int* cut_k) {
    struct stat st;
    // The size has to be read before the removal, since there is nothing left to measure
    // afterwards.
    long long size = bsp_stat(path, &st) == 0 ? (long long)st.st_size : 0;
    int rc = _remove(path);
    if (rc == 1) return -1;
    if (rc != 0) {
        LOG_D("remove fail, %s\n", path);
        info->remove_size_k += 1;
        // If the second stat fails too, `left` equals `size` and no cut is booked. A 4194304-byte
        // file cut to 1048576 bytes before its unlink failed adds 3072 KB.
        const long long left = bsp_stat(path, &st) == 0 ? (long long)st.st_size : size;
        if (left < size) {
            *cut_k += (int)((size - left) / 1024);
            LOG_D("cut before the failure : %d KB\n", (int)((size - left) / 1024));
        }
        return 0;
    }
    int k = (int)(size / 1024);
    // A file of 500 bytes divides to 0 KB, which callers would read as a failed removal; it is
    // therefore counted as 1.
    if (k < 1) k = 1;
    info->remove_size_k += k;
    LOG_D("remove size : %d KB\n", k);
    return k;
}

// Books the freed KB where the limits for this layout are kept. Record mode 3 with a disk count of
// 2 has free sizes per card, picked by priority; mode 3 otherwise lowers the used size of the
// kind; modes 1, 2 and 4 raise one shared free size. The removed total of the kind grows in each
// of these cases.
void book_removed(stOverwriteInfo_t* info, int total) {
    const bool normal = info->ne_type == 0;
    const int mode = info->record_mode;
    if (mode == 1 || mode == 2 || mode == 4 || (mode == 3 && info->disk_count != 2)) {
        if (mode == 3) {
            int32_t& used = normal ? info->normal_used_size_k : info->event_used_size_k;
            // Held at 0: with 300 KB on the books and 500 KB removed, the used size becomes 0 and
            // not -200.
            used = used - total < 0 ? 0 : used - total;
        } else {
            info->free_size_k += total;
        }
        int32_t& word = normal ? info->normal_remove_k : info->event_remove_k;
        word += total;
        LOG_D("%s remove size : %d KB\n", normal ? "normal" : "event", word);
    } else if (mode == 3 && info->priority == 1) {
        info->p1_free_size_k += total;
        int32_t& word = normal ? info->p1_normal_remove_k : info->p1_event_remove_k;
        word += total;
        LOG_D("%s(p1) remove size : %d KB\n", normal ? "normal" : "event", word);
    } else if (mode == 3 && info->priority == 2) {
        info->p2_free_size_k += total;
        int32_t& word = normal ? info->p2_normal_remove_k : info->p2_event_remove_k;
        word += total;
        LOG_D("%s(p2) remove size : %d KB\n", normal ? "normal" : "event", word);
    } else if (mode == 3) {
        LOG_D("Error priority type!!(%d)\n", info->priority);
    } else {
        LOG_E("unknown record type!!\n");
    }
}
}  // namespace

// Leaves the remembered folders and life counts in the overwrite info alone. get_ow_target_list
// copes with this by checking that the list file still exists before it reuses a remembered count.
void clear_ow_list_files() {
    for (const char* l : kTargetLists)
        if (file_exists(l)) _remove(l);
    for (const char* l : kHourLists)
        if (file_exists(l)) _remove(l);
}

namespace {
// `gbl` is tested first, so the global objects are not asked for anything before they exist.
bool lists_buildable() {
    return gbl && GetGlobalSystem()->GetValidSD() == 1 &&
           !(GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE);
}

// Builds the hour lists of `flags` under the names the lists have plus `suffix`; the live names
// (suffix "") of the layout built, else nothing.
std::vector<std::string> build_lists(int flags, const std::string& suffix) {
    // Separate lists per card need both conditions: two cards and record type 3. Two cards with
    // another record type share one list per kind.
    const bool dual = GetGlobalSystem()->GetSD_count() == 2 && GetGlobalRegister()->record_type.load() == 3;
    std::vector<std::string> built;
    const struct {
        int bit, type;
        const char *kind, *all, *p1, *p2;
    } kinds[] = {{1, 1, "normal", RTX_LIST_NORMAL, RTX_LIST_NORMAL_P1, RTX_LIST_NORMAL_P2},
                 {2, 2, "event", RTX_LIST_EVENT, RTX_LIST_EVENT_P1, RTX_LIST_EVENT_P2}};
    for (const auto& k : kinds) {
        // The flags combine: 1 builds the normal lists, 2 the event lists, 3 both.
        if (!(flags & k.bit)) continue;
        if (dual) {
            const std::string p1 = k.p1 + suffix, p2 = k.p2 + suffix;
            build_dual(k.kind, p1.c_str(), p2.c_str(), k.type);
            // The live name is returned without the suffix, so the caller can form both ends of
            // the rename from it.
            built.push_back(k.p1);
            built.push_back(k.p2);
        } else {
            const std::string all = k.all + suffix;
            build_all(k.kind, all.c_str(), k.type);
            built.push_back(k.all);
        }
    }
    return built;
}
}  // namespace

// Clears the lists of both kinds whatever `flags` says, so a call with 1 leaves no event hour list
// behind. It must not take the list mutex itself, because make_rtx_list_2SD_beside calls it with
// that mutex held and a std::mutex cannot be locked twice by one thread.
void make_rtx_list_2SD(int flags) {
    if (!lists_buildable()) return;
    clear_ow_list_files();
    build_lists(flags, "");
}

void make_rtx_list_2SD_beside(int flags) {
    if (!lists_buildable()) return;
    static const char* const kNew = ".new";
    unsigned changes;
    {
        std::lock_guard<std::mutex> lists(rtx_list_mutex());
        // Only the counter is read under the lock, which is released before the long walk.
        // Comparing it afterwards shows whether a marker was added in between.
        changes = rtx_list_changes();
    }
    const std::vector<std::string> built = build_lists(flags, kNew);
    std::lock_guard<std::mutex> lists(rtx_list_mutex());
    // The lock is held from this test to the last rename, so no change made under it can slip in
    // between the check and the swap.
    if (rtx_list_changes() == changes) {
        clear_ow_list_files();
        for (const std::string& live : built) {
            const std::string made = live + kNew;
            // The suffix keeps both names in the same directory, so the rename replaces the file
            // in one step and needs no copying. If it fails, the built file is dropped and this
            // live list stays absent.
            if (file_exists(made.c_str()) && bsp_rename(made.c_str(), live.c_str()) != 0) _remove(made.c_str());
        }
        return;
    }
    // A recording's marker came in during the walk: its line may be missing from what was built.
    for (const std::string& live : built) {
        const std::string made = live + kNew;
        if (file_exists(made.c_str())) _remove(made.c_str());
    }
    make_rtx_list_2SD(flags);
}

// Sorts the parallel arrays in three passes: by date, by hour within a date, then by descending
// sequence within an hour, so the first entry of each hour is the one to keep. With one date,
// hours 9, 9, 8 and sequences 5, 8, 3, the order becomes 2, 1, 0, and the last entry is then set
// to -1 as a second marker of hour 9.
void sequence_sort(int* date, int* hour, unsigned long long* seq, int* order, int count) {
    for (int i = 0; i < count; i++) order[i] = i;
    auto swap_at = [&](int i, int j) {
        std::swap(date[i], date[j]);
        std::swap(hour[i], hour[j]);
        std::swap(seq[i], seq[j]);
        std::swap(order[i], order[j]);
    };
    for (int i = 0; i < count; i++)
        for (int j = i; j < count && !sort_stop(); j++)
            if (date[i] > date[j]) swap_at(i, j);
    for (int i = 0; i < count; i++)
        for (int j = i; j < count && !sort_stop(); j++)
            if (date[i] == date[j] && hour[i] > hour[j]) swap_at(i, j);
    for (int i = 0; i < count; i++)
        for (int j = i; j < count && !sort_stop(); j++)
            if (date[i] == date[j] && hour[i] == hour[j] && seq[i] < seq[j]) swap_at(i, j);
    // Date and hour both 0 mark a line that was never accepted. Only `order` is changed here, so
    // the comparison with the previous entry also works when that entry was itself left out: of
    // three equal hours, two go.
    for (int i = 0; i < count && !sort_stop(); i++) {
        if ((date[i] == 0 && hour[i] == 0) || (i > 0 && date[i] == date[i - 1] && hour[i] == hour[i - 1]))
            order[i] = -1;
    }
}

// Reads the whole list, takes date, hour and sequence from each marker path, and rewrites the file
// in the order sequence_sort gives.
void sort_rtx_file_2SD(char* list, int type) {
    if (type != 1 && type != 2) {
        LOG_D("Unknown Type:%d!!!!\n", type);
        return;
    }
    const int W = type == 1 ? RTX_LINE_NORMAL : RTX_LINE_EVENT;
    bool ok = false;
    std::vector<std::string> lines = read_lines(list, &ok);
    if (!ok) {
        LOG_D("error : file open [ %s]\n", list);
        return;
    }
    const off_t size = size_of(list);
    const int count = (int)lines.size();
    printf("total_cnt = %u, file_size = %u\n", (unsigned)count, (unsigned)size);
    std::vector<int> date(count), hour(count), order(count);
    std::vector<unsigned long long> seq(count);
    for (int i = 0; i < count; i++) {
        if (sort_stop()) return;  // the list stays as the walk wrote it
        std::string& l = lines[i];
        // A line of the wrong width keeps date and hour 0 from the vectors' initial values, and
        // that is what drops it in sequence_sort. The same holds for a path the name check does
        // not accept.
        if ((int)l.size() != W || l.back() != '\n') continue;
        std::string path = l.substr(0, l.size() - 1);
        uint64_t s = 0;
        uint32_t d = 0, h = 0;
        int rc = CheckFileNameRTX(path.c_str(), &s, &d, &h, type);
        if (rc > 0) {
            date[i] = (int)d;
            hour[i] = (int)h;
            seq[i] = s;
        } else if (rc < 0) {
            _remove(path.c_str());  // its hour folder is gone
        }
    }
    sequence_sort(date.data(), hour.data(), seq.data(), order.data(), count);
    std::vector<const std::string*> out;
    for (int i = 0; i < count; i++) {
        if (order[i] < 0) continue;
        // `order` holds positions in the list as read, so the lines themselves are never moved.
        const std::string& l = lines[(size_t)order[i]];
        if ((int)l.size() == W)
            out.push_back(&l);
        else
            LOG_D("strlen(fname):%d != %d\n", (int)l.size(), W);
    }
    write_lines(list, out);
    LOG_D("debug\r\n");
}

// The name is filled in even when the result is 0 because the list is missing or empty; only an
// unknown ne_type leaves it blank. A priority other than 0 or 1 is taken as P2.
int OW_get_rtx_list(stOverwriteInfo_t* info, char* name, int len) {
    if (!name || len <= 0) return 0;
    memset(name, 0, (size_t)len);
    const char* list;
    if (info->ne_type == 0)
        list = info->priority == 0 ? RTX_LIST_NORMAL : info->priority == 1 ? RTX_LIST_NORMAL_P1 : RTX_LIST_NORMAL_P2;
    else if (info->ne_type == 1)
        list = info->priority == 0 ? RTX_LIST_EVENT : info->priority == 1 ? RTX_LIST_EVENT_P1 : RTX_LIST_EVENT_P2;
    else {
        LOG_D("Unknown index Type!!!!!!!! (%d)\n", info->ne_type);
        return 0;
    }
    snprintf(name, (size_t)len, "%s", list);
    return size_of(list) > 0 ? 1 : 0;
}

// An unknown priority leaves the name empty, and callers test for that. An ne_type other than 0
// counts as event, so a caller that must refuse unknown kinds has to check before calling. The
// last parameter is unused.
void get_ow_filelist_name(stOverwriteInfo_t* info, char* name, int len, int) {
    if (!name || len <= 0) return;
    memset(name, 0, (size_t)len);
    const bool normal = info->ne_type == 0;
    const char* list = nullptr;
    switch (info->priority) {
    case 0: list = normal ? OW_LIST_N_TARGET : OW_LIST_E_TARGET; break;
    case 1: list = normal ? OW_LIST_N_TARGET_P1 : OW_LIST_E_TARGET_P1; break;
    case 2: list = normal ? OW_LIST_N_TARGET_P2 : OW_LIST_E_TARGET_P2; break;
    default: LOG_D("Unkonwn Type!(%d)\n", info->priority); return;
    }
    snprintf(name, (size_t)len, "%s", list);
}

// Walking an hour folder again for each removal would be costly, so a list is kept while its file
// exists and the remembered folder is the one asked for. The count returned then is the one from
// when the list was made; clearing lines does not lower it.
int get_ow_target_list(stOverwriteInfo_t* info, char* name, int len, const char* hour_folder) {
    get_ow_filelist_name(info, name, len, 0);
    if (!name || !name[0] || !hour_folder || info->priority < 0 || info->priority > 2) return 0;
    stOverwriteTarget_t& slot = info->target_slot[info->priority];
    char* path = info->ne_type == 0 ? slot.normal_path : slot.event_path;
    int32_t& count = info->ne_type == 0 ? slot.normal_count : slot.event_count;
    if (file_exists(name) && !strcmp(path, hour_folder)) return count;
    int n = make_ow_target_list(info, hour_folder);
    // `path` is only a pointer here, so the size comes from normal_path for both kinds; event_path
    // must be at least as large.
    memset(path, 0, sizeof slot.normal_path);
    snprintf(path, sizeof slot.normal_path, "%s", hour_folder);
    count = n;
    return n;
}

int make_ow_target_list(stOverwriteInfo_t* info, const char* hour_folder) {
    LOG_D("Overwrite Path : %s\n", hour_folder ? hour_folder : "");
    // Checked first because get_ow_filelist_name would take any other value for event.
    if (info->ne_type != 0 && info->ne_type != 1) {
        LOG_D("unknown type!!\n");
        return 0;
    }
    char name[64];
    get_ow_filelist_name(info, name, sizeof name, 0);
    if (!name[0] || !hour_folder) return 0;
    _remove(name);
    int found = find_file_2SD(hour_folder, ".mdt", name, "w");
    LOG_D("found file count %d\n", found);
    if (found <= 0) return 0;
    // List types are 1 and 2 while ne_type is 0 and 1, hence the added 1.
    sort_overwrite_file_2SD(name, info->ne_type + 1);
    if (!file_exists(name)) {
        LOG_D("create fail overwrite list\n");
        return 0;
    }
    // Mode 3 gives a fresh list a life count of 2 unless it still has some left.
    ow_check_target_life_count(info, name, 3);
    // The recordings the sorted list holds: a stray match of the walk (a folder or a foreign
    // name) never appears in it, and counting it would keep the hour from ever being finished.
    const int W = info->ne_type == 0 ? OW_TARGET_LINE_NORMAL : OW_TARGET_LINE_EVENT;
    // Sorted lines have equal width, so 210 bytes of a normal list are 210 / 70 = 3 recordings. A
    // failed size query gives -1, which divides to 0.
    return (int)(size_of(name) / W);
}

// Keeps only lines of the exact width whose name yields a sequence number. Removal depends on
// both: the width lets it find a line's offset, and the ascending order lets it stop at the first
// recording that is too new.
void sort_overwrite_file_2SD(char* list, int type) {
    int W, at;
    if (type == 1) {
        W = OW_TARGET_LINE_NORMAL;
        at = OW_TARGET_NAME_NORMAL;
    } else if (type == 2) {
        W = OW_TARGET_LINE_EVENT;
        at = OW_TARGET_NAME_EVENT;
    } else {
        LOG_D("Unknown Type:%d!!!!\n", type);
        return;
    }
    bool ok = false;
    std::vector<std::string> lines = read_lines(list, &ok);
    if (!ok) {
        LOG_D("error : file open [ %s]\n", list);
        return;
    }
    printf("total_cnt = %u, file_size = %u\n", (unsigned)lines.size(), (unsigned)size_of(list));
    struct Entry {
        uint64_t seq;
        size_t index;
    };
    std::vector<Entry> picked;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if ((int)l.size() != W || l.back() != '\n') continue;
        std::string path = l.substr(0, l.size() - 1);
        uint64_t s = IsValidMediaFileName(path.c_str(), at);
        if (s != 0) picked.push_back({s, i});
    }
    // Ascending sequence; of equal sequences the later line first.
    std::sort(picked.begin(), picked.end(), [](const Entry& a, const Entry& b) {
        return a.seq != b.seq ? a.seq < b.seq : a.index > b.index;
    });
    std::vector<const std::string*> out;
    for (const Entry& e : picked) out.push_back(&lines[e.index]);
    write_lines(list, out);
}

int ow_check_target_life_count(stOverwriteInfo_t* info, const char* list, int mode) {
    int i = life_index(list);
    if (i < 0) return 0;
    int32_t& c = info->life_count[i];
    switch (mode) {
    // There is no floor here, so repeated calls go below 0; mode 3 treats such a count as used up.
    case 0: c = c - 1; break;
    case 1: c = 2; break;
    case 2: c = 0; break;
    case 3:
        if (c <= 0) c = 2;
        break;
    default: c = 0; break;
    }
    LOG_D("list name : %s, life count %d\n", list, c);
    return c;
}

// Works through an open target list from its start, passes over blanked lines and handles at most
// one recording per call. The stream must be open for both reading and writing. `lines_read`
// counts blanked lines too and is left unset on the early returns, including -1.
int remove_ow_filelist_file(FILE* list, stOverwriteInfo_t* info, int* lines_read) {
    int W, at;
    unsigned long long cur, start;
    const bool normal = info->ne_type == 0;
    if (info->ne_type == 0) {
        W = OW_TARGET_LINE_NORMAL;
        at = OW_TARGET_NAME_NORMAL;
        // The counter holds the next number to give out, so one less is the latest recording: with
        // 101 in the counter, `cur` is 100.
        cur = GetGlobalSystem()->GetNormalFileSeqNum() - 1;
        start = info->start_normal_seq_num;
    } else if (info->ne_type == 1) {
        W = OW_TARGET_LINE_EVENT;
        at = OW_TARGET_NAME_EVENT;
        cur = GetGlobalSystem()->GetEventFileSeqNum() - 1;
        start = info->start_event_seq_num;
    } else {
        LOG_D("Unknown Type:%d!!!!\n", info->ne_type + 1);
        return 0;
    }
    if (!list) return 0;
    rewind(list);
    int lines = 0, removed = 0, total = 0;
    char buf[160];
    while (fgets(buf, sizeof buf, list)) {
        if (OW_Is_quit()) return -1;
        lines++;
        // A blanked line starts with a zero byte, so strlen gives 0 and it is skipped. The buffer
        // is longer than either width, so one fgets takes in a whole line of the grid.
        if ((int)strlen(buf) != W) continue;  // cleared and foreign lines
        buf[W - 1] = 0;
        LOG_D("overwrite target filename : %s, %s\n", buf, normal ? "normal" : "event");
        uint64_t seq = IsValidMediaFileName(buf, at);
        if (seq == 0) {
            // Without a sequence number the in-progress test cannot be made: never removed.
            LOG_D("no sequence number, skip : %s\n", buf);
            continue;
        }
        // Stopping is enough, since the list ascends and the lines after this one are no older.
        if (seq > cur) {
            LOG_D("current seq : %llu, record seq %llu, start seq %llu,same sequence(rec creating..) skip\n",
                  (unsigned long long)seq, cur, start);
            removed = -2;
            break;
        }
        // With `cur` 100 and a start number of 90, recording 100 was begun in this run and is
        // kept, while 99 may go. If the start number is also 100, nothing newer has been begun and
        // 100 may be removed.
        if (seq == cur && start != cur) {
            LOG_D("current seq : %llu, record seq %llu, start seq %llu,same sequence(recording file) skip\n",
                  (unsigned long long)seq, cur, start);
            removed = -2;
            break;
        }
        // The .mdx goes first because target lists are made from .mdt names: if quitting stops the
        // work between the two, a new list still finds the recording.
        std::string mdx(buf);
        mdx.replace(mdx.size() - 3, 3, "mdx");
        int k = remove_counted(mdx.c_str(), info, &total);
        if (k < 0) return -1;
        total += k;
        k = remove_counted(buf, info, &total);
        if (k < 0) return -1;
        total += k;
        // `k` now belongs to the .mdt, so a recording whose .mdt could not be removed stays in the
        // file count.
        if (k > 0) lower_counter(info, normal);
        // The line is cleared in place: later lines keep their positions.
        std::vector<char> zeros((size_t)W - 1, 0);
        // The third line of a normal list starts at 2 * 70 = 140. Only W - 1 bytes are zeroed, so
        // the newline stays and later reads still see one line here. This happens after a failed
        // removal too, so a stubborn file does not hold up the list. The seek is also required by
        // C when a stream changes from reading to writing.
        if (fseek(list, (long)(lines - 1) * W, SEEK_SET) == 0) {
            fwrite(zeros.data(), 1, zeros.size(), list);
            fflush(list);
        }
        removed = 1;
        break;
    }
    // Also reached when nothing was removed; the total is then 0 and the sizes stay as they are.
    book_removed(info, total);
    if (lines_read) *lines_read = lines;
    return removed;
}

int remove_pattern_rtx(const char* folder, const char* pattern) {
    if (!folder || !pattern) return 0;
    struct stat st;
    if (bsp_stat(folder, &st) != 0) {
        LOG_D("Failed to get stat %s - %s\n", folder, strerror(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "'%s' is not a directory\n", folder);
        return 0;
    }
    // A folder reached through a link is refused, so the removal cannot be led to another place.
    int fd = card_path_has_link(folder, 1) ? -1 : bsp_open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Cannot change to directory '%s': %s\n", folder, strerror(errno));
        return 0;
    }
    // closedir closes the descriptor that fdopendir took over, so the stream gets a duplicate and
    // `fd` stays usable for the stat calls.
    int dup_fd = dup(fd);
    DIR* d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (!d) {
        if (dup_fd >= 0) close(dup_fd);
        fprintf(stderr, "Cannot read directory '%s': %s\n", folder, strerror(errno));
        bsp_close(fd);
        return 0;
    }
    std::vector<std::string> names;
    int count = 0;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (bsp_fstatat(fd, e->d_name, &st) != 0) {
            LOG_D("Failed to get stat %s/%s - %s\n", folder, e->d_name, strerror(errno));
            continue;
        }
        // The pattern may stand anywhere in the name: ".rtx" also matches "a.rtx.tmp".
        if (S_ISDIR(st.st_mode) || !strstr(e->d_name, pattern)) continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    bsp_close(fd);
    // Removal waits until the directory is closed, because readdir gives no firm promise about
    // entries changed during a scan. The count includes names whose removal failed.
    for (const std::string& n : names) {
        count++;
        std::string path = std::string(folder) + "/" + n;
        printf("[%d] name: %s\n", count, path.c_str());
        _remove(path.c_str());
    }
    return count;
}
