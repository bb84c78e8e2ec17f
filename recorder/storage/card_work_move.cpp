#include "card_work_move.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "card_write_fail.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "sd_card.h"
#include "thread.h"

namespace {
// The queued work an old primary card holds for the network programs: the notification
// service's outbox (alert mails, SMS) and inbox (mails fetched and already deleted on the server:
// the only copy), and the fleet clients' finished work files (event records, closed clips, drive
// batches). Files still being written (temporary names, the open clip) are not taken: each
// program drops those at its start.
struct st_WORK_FOLDER {
    const char* sub;
    bool any_name;  // every finished file, else only the suffixes below
};
const st_WORK_FOLDER kWorkFolders[] = {{"tmp/outbox", true}, {"tmp/inbox", true}, {"tmp/work", false}};
const char* const kWorkSuffixes[] = {".event", ".mdt", ".drv"};
constexpr const char* kMoveTempSuffix = ".tmp";
// What one move takes at most (a fleet client keeps about 100 MB, 250 files); the rest stays.
constexpr size_t kMoveMaxFiles = 600;
constexpr long long kMoveMaxBytes = 320LL << 20;
// The start-up's move holds the start: past this the rest waits for the next start.
constexpr long long kStartMoveMaxMs = 10000;
// One pass of the supervision loop copies or compares at most this long (checked between chunks,
// so a pass ends within it plus one chunk's read and write); the file goes on at the next pass.
constexpr long long kMovePassMs = 500;
constexpr size_t kMoveChunk = 64 * 1024;
// The notification service's list of the mail ids it has handled ("<inbox>.uidl", one id a line;
// it reads at most 4 MiB of it): merged into the new card's as a union.
constexpr const char* kHandledList = "tmp/inbox.uidl";
constexpr size_t kHandledListMax = 4 * 1024 * 1024;
// On the new card: the old card's files copied whole whose removal the old card refused (a card
// given up for failing writes mostly refuses it). Each line "PATH SIZE MTIME"; such a file is not
// copied again (it was sent from the new card meanwhile, and would go again).
constexpr const char* kMovedList = "tmp/work_moved.lst";
constexpr size_t kMovedListMax = 64 * 1024;
// The network programs' own state that goes with their work: the notification service's counts
// that go on across starts (the failed fetches' weights, the sends whose final reply never came,
// the send weights, an unreadable inbox mail's passes), merged into the new card's by key, the
// higher count kept; and the fleet clients' partial firmware image with the identity of its
// offer, moved together or not at all (an image without its identity starts again from byte 0).
const char* const kCountFiles[] = {"tmp/inbox.fails", "tmp/outbox.unanswered", "tmp/outbox.weights",
                                   "tmp/inbox.unreadable"};
constexpr size_t kCountFileMax = 64 * 1024;  // what the readers take
constexpr const char* kFirmwarePartial = "tmp/fw.bin";
constexpr const char* kFirmwareIdSuffix = ".id";
// A merged list the new card would not take is written again at the next passes, this many tries
// in all; past them the old card keeps its list for the next move.
constexpr int kMergeTries = 3;
// The copy under way, on the new card, beside the work folders (no program takes or drops a name
// there). The start's move keeps it when its bound runs out, with a note of its source ("PATH
// SIZE MTIME OFFSET": the first OFFSET bytes are on the card), so that the next start goes on
// from there: a file too large for one start's bound still arrives.
constexpr const char* kPartFile = "tmp/work_move.part";
constexpr const char* kPartNote = "tmp/work_move.part.lst";

struct st_MOVE {
    std::string from, to;
    bool with_id = false;  // the partial firmware image: its identity file goes with it
};
std::vector<st_MOVE> g_moves;  // still to move, newest name first
size_t g_next_move = 0;
int g_from = -1, g_to = -1;
std::vector<std::string> g_moved;  // the new card's list of copies the old card kept
// The listing names the files only: each is looked at (lstat on a card that may take a long time
// a call) at its first step, within a pass's time, where the byte bound is applied.
long long g_bytes = 0;  // bytes of the files taken so far
size_t g_left = 0;      // files past the file bound, left on the old card
size_t g_past_bytes = 0;  // files past the byte bound
// The merge of the handled mail ids, the move's first step (before any inbox mail moves): both
// lists read chunk by chunk, going on at the next pass; written once both are read whole.
struct st_MERGE {
    bool pending = false;
    bool reading_new = false;
    long long offset = 0;
    std::string old_text, new_text;
};
st_MERGE g_merge;
int g_merge_tries = 0;          // writes of the merged handled ids refused in this list
bool g_merge_failed = false;    // given up: the inbox's mails wait with the old card's list
bool g_counts_pending = false;  // the count files still to merge
int g_counts_tries = 0;
st_WORK_MOVE_SERVICES g_services = {};

// The file under way (g_moves[g_next_move]) between passes: a copy to the temporary name, or the
// comparison with a file of the same name already on the new card, up to `offset`.
struct st_MOVE_PROGRESS {
    bool begun = false;
    bool compare = false;
    long long offset = 0;
    std::string key;  // the source as first looked at ("PATH SIZE MTIME")
};
st_MOVE_PROGRESS g_cur;

// STEP_SKIPPED: the file was not taken (not a regular file, a copy the old card kept, past the
// byte bound) and nothing was copied: the pass may go on with the next one.
enum en_STEP { STEP_DONE, STEP_LATER, STEP_CUT, STEP_SKIPPED };

// Pulled, unmounted or taken off (a forced unmount, the Wi-Fi card's hand-over, the shutdown):
// either way its mount point is, or is about to be, a folder of the root file system.
bool card_gone(int slot) {
    return slot >= 0 && (sd_card_has_left(slot) || !sd_card_present(slot) || !SD_get_IsMounted(slot) ||
                         (g_services.taken_off && g_services.taken_off(slot)));
}

// Why the move must end at once, or nullptr: the recorder is going down or the cards are taken.
const char* move_cut() {
    if (gbl) {
        GlobalRegister* reg = GetGlobalRegister();
        if (reg->power_loss_decided == 1) return "power loss";
        if (reg->sys_status.load() & SYS_STATUS_TERMINATE) return "stop";
        if (GetGlobalStatus()->GetForceUnmount() != 0) return "forced unmount";
    }
    if (card_gone(g_from) || card_gone(g_to)) return "card left or unmounted";
    return nullptr;
}

// Both cards' in-flight marks for one step: an unmount waits for the step, or the step sees the
// card taken off and does nothing there.
class CMoveCards {
public:
    explicit CMoveCards(int a, int b = -1) { m_ok = hold(a, 0) && hold(b, 1); }
    ~CMoveCards() {
        for (int slot : m_held)
            if (slot >= 0) g_services.io_end(slot);
    }
    CMoveCards(const CMoveCards&) = delete;
    CMoveCards& operator=(const CMoveCards&) = delete;
    bool ok() const { return m_ok; }

private:
    bool hold(int slot, int i) {
        if (slot < 0 || !g_services.io_begin || !g_services.io_end) return true;
        if (g_services.io_begin(slot) != 0) return false;
        m_held[i] = slot;
        return true;
    }
    int m_held[2] = {-1, -1};
    bool m_ok = false;
};

std::string moved_list_path(int to) {
    return "/mnt/mmc" + std::to_string(to) + "/" + kMovedList;
}

std::string part_path(int to) {
    return "/mnt/mmc" + std::to_string(to) + "/" + kPartFile;
}
std::string part_note_path(int to) {
    return "/mnt/mmc" + std::to_string(to) + "/" + kPartNote;
}

std::string moved_key(const std::string& path, const struct stat& st) {
    return path + " " + std::to_string((long long)st.st_size) + " " + std::to_string((long long)st.st_mtime);
}

std::string folder_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Writes a card folder's changes (names made, renamed, removed) to the card.
bool sync_folder(const std::string& folder) {
    return file_sync_folder(folder.c_str()) == 0;
}

// Kept on the card at once: a power cut that took the list back would have the copies it names
// queued (and sent) again.
bool write_moved_list(int to) {
    std::string text;
    for (const std::string& k : g_moved) text += k + "\n";
    const std::string path = moved_list_path(to);
    if (!g_moved.empty()) return file_write_atomic(path.c_str(), text.data(), text.size(), 0644) == 0;
    if (file_unlink(path.c_str()) != 0) return errno == ENOENT;
    return sync_folder(folder_of(path));
}

// The same, from a step that holds no mark: the new card's in-flight mark taken, and nothing
// written once the card is gone (its mount point would be the root file system's).
bool save_moved_list(int to) {
    if (card_gone(to)) return false;
    CMoveCards held(to);
    return held.ok() && write_moved_list(to);
}

// The path a "PATH SIZE MTIME" line names.
std::string moved_path(const std::string& key) {
    size_t sp = key.rfind(' ');
    if (sp == std::string::npos || sp == 0) return std::string();
    sp = key.rfind(' ', sp - 1);
    return sp == std::string::npos ? std::string() : key.substr(0, sp);
}

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool work_name(const st_WORK_FOLDER& f, const std::string& name) {
    if (name.empty() || name[0] == '.' || ends_with(name, kMoveTempSuffix)) return false;
    if (f.any_name) return true;
    for (const char* sfx : kWorkSuffixes)
        if (ends_with(name, sfx)) return true;
    return false;
}

// Splits a list file into its lines (empty ones and CRs dropped).
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
        at = nl + 1;
    }
    return out;
}

// The old card's queued work, by name only (a folder read per folder, no call per file), within
// the file bound; what is past it is left with one line. The files are looked at one by one at
// their steps, and the handled mail ids merged at the first step.
void list_moves_impl(int from, int to) {
    g_moves.clear();
    g_next_move = 0;
    g_from = from;
    g_to = to;
    g_bytes = 0;
    g_left = 0;
    g_past_bytes = 0;
    g_merge = st_MERGE();
    g_merge_tries = g_counts_tries = 0;
    g_merge_failed = g_counts_pending = false;
    if (move_cut()) return;
    // The copies the old card kept: still there, they are not taken again; gone, forgotten.
    std::vector<std::string> was_moved;
    {
        CMoveCards held(to);
        std::string text;
        if (held.ok() && file_read_all(moved_list_path(to).c_str(), &text, kMovedListMax) == 0) {
            size_t at = 0;
            while (at < text.size()) {
                const size_t nl = text.find('\n', at);
                const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
                if (!line.empty()) was_moved.push_back(line);
                if (nl == std::string::npos) break;
                at = nl + 1;
            }
        }
    }
    std::set<std::string> kept_paths;
    for (const std::string& key : was_moved) kept_paths.insert(moved_path(key));
    std::set<std::string> listed;
    size_t taken = 0, kept_listed = 0;
    for (const st_WORK_FOLDER& f : kWorkFolders) {
        if (move_cut()) break;
        const std::string src = "/mnt/mmc" + std::to_string(from) + "/" + f.sub;
        const std::string dst = "/mnt/mmc" + std::to_string(to) + "/" + f.sub;
        // A copy of ours cut before its rename, whose original may have gone with its card.
        std::vector<std::string> ours;
        {
            CMoveCards held(to);
            if (held.ok() && dir_exists(dst.c_str()) && file_list_dir(dst.c_str(), &ours) == 0)
                for (const std::string& path : ours) {
                    const std::string name = path.substr(path.rfind('/') + 1);
                    if (!ends_with(name, kMoveTempSuffix)) continue;
                    const std::string base = name.substr(0, name.size() - strlen(kMoveTempSuffix));
                    // What is left here is dropped at the next move or the program's start.
                    if (move_cut()) break;
                    if (!f.any_name && work_name(f, base)) bsp_unlink(path.c_str());
                }
        }
        std::vector<std::string> entries;
        {
            CMoveCards held(from);
            if (!held.ok() || !dir_exists(src.c_str()) || file_list_dir(src.c_str(), &entries) != 0) continue;
        }
        // Newest first: past the bound it is the oldest work that waits.
        std::sort(entries.rbegin(), entries.rend());
        for (const std::string& path : entries) {
            const std::string name = path.substr(path.rfind('/') + 1);
            if (!work_name(f, name)) continue;
            listed.insert(path);
            // A copy the old card kept is looked at (and mostly passed over) at its step.
            const bool kept = kept_paths.count(path) != 0;
            if (!kept && taken >= kMoveMaxFiles) {
                g_left++;
                continue;
            }
            if (kept)
                kept_listed++;
            else
                taken++;
            g_moves.push_back({path, dst + "/" + name});
        }
    }
    // The partial firmware image with its identity, where the new card holds neither (its own
    // image would be another offer's, or the same one further on).
    {
        const std::string fw_from = "/mnt/mmc" + std::to_string(from) + "/" + kFirmwarePartial;
        const std::string fw_to = "/mnt/mmc" + std::to_string(to) + "/" + kFirmwarePartial;
        CMoveCards held(from, to);
        if (held.ok() && !move_cut() && file_exists(fw_from.c_str()) &&
            file_exists((fw_from + kFirmwareIdSuffix).c_str())) {
            listed.insert(fw_from);
            if (!file_exists(fw_to.c_str()) && !file_exists((fw_to + kFirmwareIdSuffix).c_str())) {
                st_MOVE m{fw_from, fw_to, true};
                g_moves.push_back(m);
                taken++;
            } else {
                LOG_I("network work: the new card has its own partial firmware image; %s left\n",
                      fw_from.c_str());
            }
        }
    }
    // A cut listing keeps the list of kept copies as it is: a name not read is not a name gone.
    if (move_cut()) {
        g_moves.clear();
        return;
    }
    // A copy kept by an earlier start's bound goes on first; one whose file is no longer queued
    // (or with no note: a cut copy) goes.
    {
        CMoveCards held(to);
        if (held.ok()) {
            std::string note;
            std::string part_of;
            if (file_read_all(part_note_path(to).c_str(), &note, 4096) == 0) {
                const std::vector<std::string> lines = split_lines(note);
                if (lines.size() == 1) part_of = moved_path(lines[0].substr(0, lines[0].rfind(' ')));
            }
            const auto first = std::find_if(g_moves.begin(), g_moves.end(), [&](const st_MOVE& m) {
                return !part_of.empty() && m.from == part_of;
            });
            if (first != g_moves.end()) {
                std::rotate(g_moves.begin(), first, first + 1);
            } else {
                bsp_unlink(part_path(to).c_str());
                bsp_unlink(part_note_path(to).c_str());
            }
        }
    }
    std::vector<std::string> still_kept;
    for (const std::string& key : was_moved)
        if (listed.count(moved_path(key))) still_kept.push_back(key);
    g_moved = still_kept;
    if (still_kept != was_moved) save_moved_list(to);
    // Before any mail of the inbox moves (the first step): the new card must know it handled.
    {
        CMoveCards held(from);
        const std::string old_list = "/mnt/mmc" + std::to_string(from) + "/" + kHandledList;
        g_merge.pending = held.ok() && file_exists(old_list.c_str());
        for (const char* f : kCountFiles)
            if (held.ok() && file_exists(("/mnt/mmc" + std::to_string(from) + "/" + f).c_str()))
                g_counts_pending = true;
    }
    // Copies made before whose originals the old card kept are only looked at (mostly passed
    // over): they are not counted as work to move.
    const std::string kept_note =
        kept_listed ? " (" + std::to_string(kept_listed) + " copied before, kept there: looked at only)" : "";
    if (!g_moves.empty())
        LOG_I("network work: moving up to %zu queued files from card %d to card %d%s\n", taken, from, to,
              kept_note.c_str());
    if (g_left) LOG_E("network work: %zu queued files past the move bound left on card %d\n", g_left, from);
}

// The copy is whole under its name on the new card: the old file goes, once the new card's
// folder holds the name for sure (a power cut may otherwise keep the removal and undo the rename,
// and the copy would be taken for a cut one). Where that fails, the copy goes instead: the work
// stays queued once, on the old card. Where the old card keeps its file, the new card notes it,
// so that it is not copied (and sent) again at a later move.
void remove_original(const st_MOVE& m) {
    if (!sync_folder(folder_of(m.to))) {
        LOG_E("network work: %s not moved (the new card's folder not written: %s); left on the old card\n",
              m.from.c_str(), strerror(errno));
        bsp_unlink(m.to.c_str());
        if (m.with_id) bsp_unlink((m.to + kFirmwareIdSuffix).c_str());
        return;
    }
    struct stat st;
    const bool known = bsp_lstat(m.from.c_str(), &st) == 0;
    if (file_unlink(m.from.c_str()) == 0) {
        // The identity after its image: one left alone names no image, and is dropped.
        if (m.with_id) file_unlink((m.from + kFirmwareIdSuffix).c_str());
        // Else a cut could bring it back once the new card's copy was sent.
        sync_folder(folder_of(m.from));
        return;
    }
    LOG_E("network work: %s copied, but not removed from the old card\n", m.from.c_str());
    if (known && g_to >= 0) {
        g_moved.push_back(moved_key(m.from, st));
        if (!write_moved_list(g_to))
            LOG_E("network work: the list of copies kept on the old card not saved\n");
    }
}

// Removes a cut copy's temporary name, unless the new card is no longer there to hold it (its
// mount point is the root file system's; the name is dropped at the next move or program start).
void drop_temp(const std::string& tmp) {
    if (card_gone(g_to)) return;
    CMoveCards held(g_to);
    if (held.ok()) bsp_unlink(tmp.c_str());
}

// Reads up to `len` bytes (fewer only at the end); -1 on a read error.
ssize_t read_chunk(int fd, char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = bsp_read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

// Whether the step must stop before its next chunk: cut (STEP_CUT), out of time (STEP_LATER), or
// go on (STEP_DONE). At least one chunk is made per call, so every pass moves the file on.
en_STEP before_chunk(long long until, bool first) {
    if (move_cut()) return STEP_CUT;
    if (!first && thread_monotonic_ms() >= until) return STEP_LATER;
    return STEP_DONE;
}

// The notification service's handled mail ids on the old card join the new card's: a mail it
// fetched (and deleted) from the old card, still listed by a server whose deletion did not go
// through, must not be answered again from the new card. Both lists are read chunk by chunk
// within the pass's time (the next pass goes on); the union is then written whole (temporary
// name, flush, rename), the new card's ids first, and the old list goes once the union is on the
// new card. A cut leaves both lists as they are; an unreadable list on the new card is left alone
// (it would lose its ids), as is one on the old card.
en_STEP merge_step(long long until) {
    const std::string old_path = "/mnt/mmc" + std::to_string(g_from) + "/" + kHandledList;
    const std::string new_path = "/mnt/mmc" + std::to_string(g_to) + "/" + kHandledList;
    std::vector<char> buf(kMoveChunk);
    for (bool first = true;; first = false) {
        const en_STEP before = before_chunk(until, first);
        if (before != STEP_DONE) return before;
        const bool reading_new = g_merge.reading_new;
        const std::string& path = reading_new ? new_path : old_path;
        std::string& text = reading_new ? g_merge.new_text : g_merge.old_text;
        CMoveCards held(g_from, g_to);
        if (!held.ok()) return STEP_CUT;
        const int fd = bsp_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ssize_t n = -1;
        int err = errno;
        if (fd >= 0) {
            n = lseek(fd, (off_t)g_merge.offset, SEEK_SET) == (off_t)g_merge.offset
                    ? read_chunk(fd, buf.data(), buf.size())
                    : -1;
            err = errno;
            bsp_close(fd);
        }
        if (n >= 0 && (size_t)n > kHandledListMax - text.size()) {
            n = -1;  // the reader refuses a larger list whole: a part of it would be lost
            err = EFBIG;
        }
        if (n < 0) {
            if (!reading_new) {
                if (err != ENOENT) LOG_E("network work: %s not read (%s)\n", old_path.c_str(), strerror(err));
                return STEP_DONE;
            }
            if (err != ENOENT) {
                LOG_E("network work: %s not read (%s); the old card's handled mails not merged\n",
                      new_path.c_str(), strerror(err));
                return STEP_DONE;
            }
            g_merge.new_text.clear();
            break;
        }
        text.append(buf.data(), (size_t)n);
        g_merge.offset += n;
        if ((size_t)n < buf.size()) {
            if (reading_new) break;
            g_merge.reading_new = true;
            g_merge.offset = 0;
        }
    }
    if (move_cut()) return STEP_CUT;
    CMoveCards held(g_from, g_to);
    if (!held.ok()) return STEP_CUT;
    std::vector<std::string> ids = split_lines(g_merge.new_text);
    std::set<std::string> known(ids.begin(), ids.end());
    std::string text;
    for (const std::string& id : ids) text += id + "\n";
    size_t dropped = 0;
    bool added = false;
    for (const std::string& id : split_lines(g_merge.old_text)) {
        if (!known.insert(id).second) continue;
        // The reader refuses a larger list whole: the oldest card's surplus ids go instead.
        if (text.size() + id.size() + 1 > kHandledListMax) {
            dropped++;
            continue;
        }
        text += id + "\n";
        added = true;
    }
    if (dropped) LOG_E("network work: %zu handled mail ids past the list's bound dropped\n", dropped);
    if (added && file_write_atomic(new_path.c_str(), text.data(), text.size(), 0644) != 0) {
        LOG_E("network work: handled mail ids not merged into %s (%s)\n", new_path.c_str(), strerror(errno));
        if (++g_merge_tries < kMergeTries) {
            g_merge = st_MERGE();  // read again at the next pass: either list may have changed
            g_merge.pending = true;
            return STEP_LATER;
        }
        // Moved without the ids it handled, a fetched mail could be answered twice.
        LOG_E("network work: the inbox's mails stay on card %d with its handled mail ids\n", g_from);
        g_merge_failed = true;
        return STEP_DONE;
    }
    if (file_unlink(old_path.c_str()) == 0) sync_folder(folder_of(old_path));
    return STEP_DONE;
}

// Reads a count file whole: 0, or -1 with errno (ENOENT: none).
int read_counts(const std::string& path, std::string* text) {
    text->clear();
    return file_read_all(path.c_str(), text, kCountFileMax);
}

// The notification service's count files of the old card join the new card's: by key (an entry's
// last word: a mail's id or name), the new card's lines first, the line with the higher leading
// number kept (a weight is written "w<weight>"); a file's first line without a number names its
// kind and is kept. Files of two kinds (a program of another build wrote one of them) are not
// mixed: both stay as they are. The old file goes once the union is on the new card. A file that
// cannot be read (either card) leaves both as they are. A refused write is tried again at the
// next passes (kMergeTries in all).
en_STEP counts_step() {
    CMoveCards held(g_from, g_to);
    if (!held.ok()) return STEP_CUT;
    bool retry = false;
    for (const char* f : kCountFiles) {
        if (move_cut()) return STEP_CUT;
        const std::string old_path = "/mnt/mmc" + std::to_string(g_from) + "/" + f;
        const std::string new_path = "/mnt/mmc" + std::to_string(g_to) + "/" + f;
        std::string old_text, new_text;
        if (read_counts(old_path, &old_text) != 0) {
            if (errno != ENOENT) LOG_E("network work: %s not read (%s)\n", old_path.c_str(), strerror(errno));
            continue;
        }
        if (read_counts(new_path, &new_text) != 0 && errno != ENOENT) {
            LOG_E("network work: %s not read (%s); the old card's counts not merged\n", new_path.c_str(),
                  strerror(errno));
            continue;
        }
        auto kind_of = [](const std::string& text) {
            const std::vector<std::string> lines = split_lines(text);
            const bool kind = !lines.empty() && !lines[0].empty() && lines[0].find(' ') == std::string::npos &&
                              !isdigit((unsigned char)lines[0][0]);
            return kind ? lines[0] : std::string();
        };
        const std::string kind = kind_of(new_text.empty() ? old_text : new_text);
        if (!new_text.empty() && kind_of(old_text) != kind) {
            LOG_E("network work: %s is of another kind than the new card's; both kept\n", old_path.c_str());
            continue;
        }
        struct st_COUNT {
            std::string key, line;
            int count;
        };
        std::vector<st_COUNT> counts;
        auto take = [&](const std::string& text) {
            for (const std::string& line : split_lines(text)) {
                const size_t last = line.find_last_of(' ');
                const char* digits = line.c_str() + (isalpha((unsigned char)line[0]) ? 1 : 0);
                int count = 0;
                if (last == std::string::npos || last + 1 >= line.size() || sscanf(digits, "%d", &count) != 1 ||
                    count <= 0)
                    continue;  // the kind line, or not an entry
                const std::string key = line.substr(last + 1);
                auto it = std::find_if(counts.begin(), counts.end(), [&](const st_COUNT& c) { return c.key == key; });
                if (it == counts.end())
                    counts.push_back({key, line, count});
                else if (count > it->count)
                    *it = {key, line, count};
            }
        };
        take(new_text);
        take(old_text);
        std::string text = kind.empty() ? std::string() : kind + "\n";
        for (const auto& c : counts) {
            if (text.size() + c.line.size() + 1 > kCountFileMax) break;  // the reader would refuse it whole
            text += c.line + "\n";
        }
        if (text != new_text && file_write_atomic(new_path.c_str(), text.data(), text.size(), 0644) != 0) {
            LOG_E("network work: %s not merged into the new card's (%s)\n", old_path.c_str(),
                  strerror(errno));
            retry = true;
            continue;
        }
        if (file_unlink(old_path.c_str()) == 0) sync_folder(folder_of(old_path));
    }
    if (retry && ++g_counts_tries < kMergeTries) return STEP_LATER;
    return STEP_DONE;
}

// The copy of the firmware image's identity file to the new card, before the image is renamed
// into place there: false (nothing left on the new card) when it cannot be made whole.
bool copy_identity(const st_MOVE& m) {
    const std::string from = m.from + kFirmwareIdSuffix, to = m.to + kFirmwareIdSuffix;
    std::string bytes;
    if (file_exists(to.c_str())) {
        errno = EEXIST;
        return false;
    }
    if (file_read_all(from.c_str(), &bytes, 4096) != 0) return false;
    if (file_write_atomic(to.c_str(), bytes.data(), bytes.size(), 0644) == 0) return true;
    const int err = errno;
    bsp_unlink(to.c_str());
    errno = err;
    return false;
}

// The comparison with a file of the same name already on the new card (a move cut by a power cut
// after its rename), chunk by chunk from g_cur.offset: the same bytes, and the old one goes;
// others, and both stay.
en_STEP compare_step(const st_MOVE& m, long long until) {
    int fa = bsp_open(m.from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int fb = fa < 0 ? -1 : bsp_open(m.to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat sa, sb;
    bool same = fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) &&
                S_ISREG(sb.st_mode) && sa.st_size == sb.st_size && g_cur.offset <= (long long)sa.st_size &&
                lseek(fa, (off_t)g_cur.offset, SEEK_SET) == (off_t)g_cur.offset &&
                lseek(fb, (off_t)g_cur.offset, SEEK_SET) == (off_t)g_cur.offset;
    std::vector<char> va(kMoveChunk), vb(kMoveChunk);
    en_STEP result = STEP_DONE;
    bool end = false;
    for (bool first = true; same && !end; first = false) {
        result = before_chunk(until, first);
        if (result != STEP_DONE) break;
        CMoveCards held(g_from, g_to);
        if (!held.ok()) {
            result = STEP_CUT;
            break;
        }
        const ssize_t na = read_chunk(fa, va.data(), va.size());
        const ssize_t nb = na < 0 ? -1 : read_chunk(fb, vb.data(), vb.size());
        same = na >= 0 && na == nb && memcmp(va.data(), vb.data(), (size_t)na) == 0;
        g_cur.offset += na > 0 ? na : 0;
        end = na == 0 || (size_t)na < va.size();
    }
    if (fa >= 0) bsp_close(fa);
    if (fb >= 0) bsp_close(fb);
    if (result != STEP_DONE) return result;
    if (same) {
        CMoveCards held(g_from, g_to);
        if (!held.ok()) return STEP_CUT;
        LOG_I("network work: %s already moved; the old one removed\n", m.to.c_str());
        remove_original(m);
    } else {
        LOG_D("network work: %s already on the new card; left\n", m.to.c_str());
    }
    return STEP_DONE;
}

// Copies one file to its new place through a temporary name, chunk by chunk from g_cur.offset,
// then syncs it, renames it without replacing a file and removes the old one. A file that cannot
// be read stays where it is. A cut leaves the copy to its caller (STEP_CUT), out of time the copy
// waits for the next pass (STEP_LATER).
en_STEP copy_step(const st_MOVE& m, long long until) {
    const std::string tmp = part_path(g_to);
    const char* what = "read";
    int err = 0;
    const int in = bsp_open(m.from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        LOG_E("network work: %s cannot be read (%s); left on the old card\n", m.from.c_str(),
              strerror(errno));
        drop_temp(tmp);
        return STEP_DONE;
    }
    const int out = bsp_open(tmp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    bool ok = out >= 0;
    if (!ok) {
        what = "open";
        err = errno;
    } else if (fstat(out, &st) != 0 || st.st_size != (off_t)g_cur.offset ||
               lseek(in, (off_t)g_cur.offset, SEEK_SET) != (off_t)g_cur.offset ||
               lseek(out, (off_t)g_cur.offset, SEEK_SET) != (off_t)g_cur.offset) {
        ok = false;  // the copy is not what this move left of it
        what = "resume";
        err = EIO;
    }
    std::vector<char> buf(kMoveChunk);
    en_STEP result = STEP_DONE;
    bool end = false;
    for (bool first = true; ok && !end; first = false) {
        result = before_chunk(until, first);
        if (result != STEP_DONE) break;
        CMoveCards held(g_from, g_to);
        if (!held.ok()) {
            result = STEP_CUT;
            break;
        }
        const ssize_t n = read_chunk(in, buf.data(), buf.size());
        if (n < 0) {
            ok = false;
            what = "read";
            err = errno;
            break;
        }
        end = (size_t)n < buf.size();
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = bsp_write(out, buf.data() + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                what = "write";
                err = w < 0 ? errno : EIO;
            } else {
                done += w;
            }
        }
        if (ok) g_cur.offset += n;
    }
    bsp_close(in);
    if (ok && result == STEP_DONE) {
        CMoveCards held(g_to);
        if (!held.ok()) {
            result = STEP_CUT;
        } else if (bsp_fsync(out) != 0) {
            ok = false;
            what = "sync";
            err = errno;
        }
    }
    if (out >= 0 && bsp_close(out) != 0 && ok && result == STEP_DONE) {
        ok = false;
        what = "close";
        err = errno;
    }
    if (result != STEP_DONE) return result;
    if (ok) {
        CMoveCards held(g_from, g_to);
        if (!held.ok()) return STEP_CUT;
        if (m.with_id && !copy_identity(m)) {
            LOG_E("network work: %s not moved (its identity: %s); left on the old card\n", m.from.c_str(),
                  strerror(errno));
            drop_temp(tmp);
            return STEP_DONE;
        }
        if (bsp_rename_noreplace(tmp.c_str(), m.to.c_str()) == 0) {
            // The copy is whole on the new card: only now does the old one go.
            remove_original(m);
            return STEP_DONE;
        }
        err = errno;
        bsp_unlink(tmp.c_str());
        if (m.with_id) bsp_unlink((m.to + kFirmwareIdSuffix).c_str());
        if (err == EEXIST) {
            LOG_D("network work: %s already on the new card; left\n", m.to.c_str());
            return STEP_DONE;
        }
        what = "rename";
    } else {
        drop_temp(tmp);
    }
    LOG_E("network work: %s not moved (%s: %s); left on the old card\n", m.from.c_str(), what, strerror(err));
    return STEP_DONE;
}

// The offset to resume `key`'s copy from (its note taken: a cut from here on loses only this
// start's progress), or 0 when there is none to resume: the kept copy must hold the bytes the
// note names, and more (a cut after the note) are cut back.
long long take_part_note(const std::string& key) {
    std::string note;
    if (file_read_all(part_note_path(g_to).c_str(), &note, 4096) != 0) return 0;
    file_unlink(part_note_path(g_to).c_str());
    const std::vector<std::string> lines = split_lines(note);
    if (lines.size() != 1) return 0;
    const size_t sp = lines[0].rfind(' ');
    if (sp == std::string::npos || lines[0].substr(0, sp) != key) return 0;
    char* end = nullptr;
    const long long offset = strtoll(lines[0].c_str() + sp + 1, &end, 10);
    struct stat st;
    if (!end || *end || offset <= 0 || bsp_lstat(part_path(g_to).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (long long)st.st_size < offset)
        return 0;
    if ((long long)st.st_size > offset && bsp_truncate(part_path(g_to).c_str(), (off_t)offset) != 0) return 0;
    return offset;
}

void abandon_current(const char* why);

// The start's bound ran out with a file under way: its copy is kept, synced, with the note that
// lets the next start go on from there. Where that cannot be made, the copy goes.
void keep_partial() {
    if (!g_cur.begun || g_cur.compare || g_cur.offset <= 0 || g_next_move >= g_moves.size() ||
        card_gone(g_to)) {
        abandon_current("the start's bound ran out");
        return;
    }
    const st_MOVE& m = g_moves[g_next_move];
    bool kept = false;
    {
        CMoveCards held(g_to);
        if (held.ok()) {
            const int fd = bsp_open(part_path(g_to).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && (long long)st.st_size == g_cur.offset &&
                bsp_fsync(fd) == 0) {
                const std::string note = g_cur.key + " " + std::to_string(g_cur.offset) + "\n";
                kept = file_write_atomic(part_note_path(g_to).c_str(), note.data(), note.size(), 0644) == 0;
            }
            if (fd >= 0) bsp_close(fd);
        }
    }
    if (!kept) {
        abandon_current("the start's bound ran out");
        return;
    }
    LOG_E("network work: %s not moved (copied up to byte %lld at the start's bound, the next start goes on "
          "from there); left on the old card\n",
          m.from.c_str(), g_cur.offset);
    g_cur = st_MOVE_PROGRESS();
}

// One step of the file under way: begun at its first step (the file looked at: passed over when
// it is no regular file, a copy the old card kept, or past the byte bound; a name already on the
// new card is compared, else the temporary copy is made), then copied or compared until `until`.
en_STEP move_step(const st_MOVE& m, long long until) {
    if (!g_cur.begun) {
        CMoveCards held(g_from, g_to);
        if (!held.ok()) return STEP_CUT;
        struct stat st;
        if (bsp_lstat(m.from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return STEP_SKIPPED;
        const std::string key = moved_key(m.from, st);
        if (std::find(g_moved.begin(), g_moved.end(), key) != g_moved.end()) return STEP_SKIPPED;
        if (g_merge_failed && m.from.find("/tmp/inbox/") != std::string::npos) return STEP_SKIPPED;
        // A note of an earlier file of that name: this one is other work.
        const auto stale = std::find_if(g_moved.begin(), g_moved.end(),
                                        [&](const std::string& k) { return moved_path(k) == m.from; });
        if (stale != g_moved.end()) {
            g_moved.erase(stale);
            write_moved_list(g_to);
        }
        if (g_bytes + (long long)st.st_size > kMoveMaxBytes) {
            if (g_past_bytes++ == 0)
                LOG_E("network work: queued files past the move's byte bound left on card %d\n", g_from);
            return STEP_SKIPPED;
        }
        g_bytes += (long long)st.st_size;
        g_cur = st_MOVE_PROGRESS();
        g_cur.begun = true;
        g_cur.key = key;
        const long long resume = take_part_note(key);
        if (file_exists(m.to.c_str())) {
            g_cur.compare = true;
        } else if (resume > 0) {
            g_cur.offset = resume;
            LOG_I("network work: %s goes on from byte %lld\n", m.from.c_str(), resume);
        } else {
            const std::string folder = folder_of(m.to);
            if (!dir_exists(folder.c_str())) file_mkdirs(folder.c_str());
            const std::string tmp = part_path(g_to);
            bsp_unlink(tmp.c_str());  // a copy cut by an earlier stop
            const int out = bsp_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (out < 0) {
                LOG_E("network work: %s not moved (create: %s); left on the old card\n", m.from.c_str(),
                      strerror(errno));
                return STEP_DONE;
            }
            bsp_close(out);
        }
    }
    return g_cur.compare ? compare_step(m, until) : copy_step(m, until);
}

// The file under way is given up: its temporary copy goes, the original stays.
void abandon_current(const char* why) {
    if (!g_cur.begun || g_next_move >= g_moves.size()) return;
    const st_MOVE& m = g_moves[g_next_move];
    if (!g_cur.compare) drop_temp(part_path(g_to));
    LOG_E("network work: %s not moved (%s); left on the old card\n", m.from.c_str(), why);
    g_cur = st_MOVE_PROGRESS();
}

// The move ends before its list does: the file under way given up, what is left stays on the old
// card (one line), and the list forgotten.
// The queued work a cut leaves on the old card: the files not moved yet, less the copies moved
// before that the old card kept (and the handled-id merge, no queued work).
int queued_left() {
    std::set<std::string> kept;
    for (const std::string& key : g_moved) kept.insert(moved_path(key));
    int n = 0;
    for (size_t i = g_next_move; i < g_moves.size(); ++i) n += kept.count(g_moves[i].from) ? 0 : 1;
    return n;
}

void abandon_move(const char* why) {
    abandon_current(why);
    LOG_E("network work: %s; %d queued files stay on card %d\n", why, queued_left(), g_from);
    card_work_clear();
}

// The merge of the handled ids first, then the next file, or the rest of the one under way, until
// `until` (at least one chunk): the files left to move. A cut gives up the file under way and the rest of the list.
int move_until(long long until) {
    if (card_work_pending() == 0) return 0;
    const char* why = move_cut();
    en_STEP step = STEP_DONE;
    if (!why && g_merge.pending) {
        step = merge_step(until);
        if (step == STEP_LATER) return card_work_pending();
        if (step == STEP_DONE) {
            g_merge = st_MERGE();
            if (thread_monotonic_ms() >= until) return card_work_pending();
        }
    }
    // The counts go once every mail has: a count that went ahead of its mail would be dropped by
    // the new card's program (it keeps the counts of the mails queued there only), and the mail
    // would come later with none.
    if (!why && step != STEP_CUT && g_counts_pending && g_next_move >= g_moves.size()) {
        step = counts_step();
        if (step == STEP_LATER) return card_work_pending();
        if (step == STEP_DONE) g_counts_pending = false;
    }
    if (!why && step != STEP_CUT && (g_next_move >= g_moves.size() || thread_monotonic_ms() >= until))
        return card_work_pending();
    // Files passed over at their first look cost a call each: the pass goes on with the next one
    // while its time lasts; a file copied or compared ends the pass.
    while (!why && step != STEP_CUT) {
        step = move_step(g_moves[g_next_move], until);
        if (step == STEP_LATER) return card_work_pending();
        if (step == STEP_CUT) break;
        g_cur = st_MOVE_PROGRESS();
        g_next_move++;
        if (step == STEP_DONE || g_next_move >= g_moves.size()) return card_work_pending();
        if (thread_monotonic_ms() >= until) return card_work_pending();
        why = move_cut();
    }
    if (!why) {
        why = move_cut();
        if (!why) why = "card taken off";
    }
    // Either card pulled or unmounted mid-move, or the recorder going down: what is left stays on
    // the old card (a copy to a card that left would land where no card is, and its original would
    // go).
    abandon_move(why);
    return 0;
}

}  // namespace

int card_work_list(int from, int to) {
    if ((from != 0 && from != 1) || (to != 0 && to != 1) || from == to) {
        card_work_clear();
        return 0;
    }
    // A file left under way by an earlier list is given up first: its offset and temporary copy
    // say nothing about the files of the new list.
    card_work_clear();
    list_moves_impl(from, to);
    return (int)g_moves.size();
}

int card_work_pending() {
    return (int)(g_moves.size() - g_next_move) + (g_merge.pending ? 1 : 0) + (g_counts_pending ? 1 : 0);
}

int card_work_move_next() {
    return move_until(thread_monotonic_ms() + kMovePassMs);
}

void card_work_move_all(int from, int to) {
    const long long until = thread_monotonic_ms() + kStartMoveMaxMs;
    card_work_list(from, to);
    if (card_work_pending() > 0) {
        while (move_until(until) > 0)
            if (thread_monotonic_ms() >= until) {
                keep_partial();
                LOG_E("network work: %d queued files left on card %d for the next start\n", queued_left(),
                      from);
                break;
            }
    }
    card_work_clear();
}

void card_work_abandon() {
    if (card_work_pending() == 0 && !g_cur.begun) {
        card_work_clear();
        return;
    }
    const char* why = move_cut();
    abandon_move(why ? why : "move ended");
}

void card_work_clear() {
    // A file left under way between passes (a forced unmount seen by the caller) keeps its
    // original; its temporary copy goes where the new card is still there.
    abandon_current("move ended");
    g_moves.clear();
    g_next_move = 0;
    g_moved.clear();
    g_merge = st_MERGE();
    g_merge_tries = g_counts_tries = 0;
    g_merge_failed = g_counts_pending = false;
    g_bytes = 0;
    g_left = 0;
    g_past_bytes = 0;
    g_from = g_to = -1;
    g_cur = st_MOVE_PROGRESS();
}

void card_work_set_services(const st_WORK_MOVE_SERVICES* services) {
    g_services = services ? *services : st_WORK_MOVE_SERVICES();
}

void card_work_gather(int p1) {
    if (p1 != 0 && p1 != 1) return;
    const stSDInfo_t* sd = SD_get_diskMgr();
    if (sd->mount[p1].mounted != 1 || sd->mount[p1].valid != 1) return;
    for (int other = 0; other < 2; other++) {
        // A read-only card's files are copied and stay: the new card notes them, so they are
        // not queued again at the next start.
        if (other == p1 || sd->mount[other].mounted != 1) continue;
        card_work_move_all(other, p1);
    }
}
