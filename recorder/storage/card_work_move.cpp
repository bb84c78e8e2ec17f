#include "card_work_move.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "card_write_fail.h"
#include "dr_log.h"
#include "file_utils.h"
#include "sd_card.h"
#include "thread.h"

namespace {
// The queued work an old primary card holds for the network programs: the notification
// service's outbox (alert mails, SMS) and the fleet clients' finished work files (event records,
// closed clips, drive batches). Files still being written (temporary names, the open clip) are
// not taken: each program drops those at its start.
struct st_WORK_FOLDER {
    const char* sub;
    bool any_name;  // every finished file, else only the suffixes below
};
const st_WORK_FOLDER kWorkFolders[] = {{"tmp/outbox", true}, {"tmp/work", false}};
const char* const kWorkSuffixes[] = {".event", ".mdt", ".drv"};
constexpr const char* kMoveTempSuffix = ".tmp";
// What one move takes at most (a fleet client keeps about 100 MB, 250 files); the rest stays.
constexpr size_t kMoveMaxFiles = 600;
constexpr long long kMoveMaxBytes = 320LL << 20;
// The start-up's move holds the start: past this the rest waits for the next start.
constexpr long long kStartMoveMaxMs = 10000;
// On the new card: the old card's files copied whole whose removal the old card refused (a card
// given up for failing writes mostly refuses it). Each line "PATH SIZE MTIME"; such a file is not
// copied again (it was sent from the new card meanwhile, and would go again).
constexpr const char* kMovedList = "tmp/work_moved.lst";
constexpr size_t kMovedListMax = 64 * 1024;

struct st_MOVE {
    std::string from, to;
};
std::vector<st_MOVE> g_moves;  // still to move, newest name first
size_t g_next_move = 0;
int g_from = -1, g_to = -1;
std::vector<std::string> g_moved;  // the new card's list of copies the old card kept

std::string moved_list_path(int to) {
    return "/mnt/mmc" + std::to_string(to) + "/" + kMovedList;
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

// The old card's queued work, within the bounds; what is past them is left with one line.
void list_moves_impl(int from, int to) {
    g_moves.clear();
    g_next_move = 0;
    g_from = from;
    g_to = to;
    // The copies the old card kept: still there, they are not taken again; gone, forgotten.
    std::vector<std::string> was_moved;
    {
        std::string text;
        if (file_read_all(moved_list_path(to).c_str(), &text, kMovedListMax) == 0) {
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
    std::vector<std::string> still_kept;
    size_t left = 0;
    long long bytes = 0;
    for (const st_WORK_FOLDER& f : kWorkFolders) {
        const std::string src = "/mnt/mmc" + std::to_string(from) + "/" + f.sub;
        const std::string dst = "/mnt/mmc" + std::to_string(to) + "/" + f.sub;
        // A copy of ours cut before its rename, whose original may have gone with its card.
        std::vector<std::string> ours;
        if (dir_exists(dst.c_str()) && file_list_dir(dst.c_str(), &ours) == 0)
            for (const std::string& path : ours) {
                const std::string name = path.substr(path.rfind('/') + 1);
                if (!ends_with(name, kMoveTempSuffix)) continue;
                const std::string base = name.substr(0, name.size() - strlen(kMoveTempSuffix));
                if (!f.any_name && work_name(f, base)) bsp_unlink(path.c_str());
            }
        std::vector<std::string> entries;
        if (!dir_exists(src.c_str()) || file_list_dir(src.c_str(), &entries) != 0) continue;
        // Newest first: past the bound it is the oldest work that waits.
        std::sort(entries.rbegin(), entries.rend());
        for (const std::string& path : entries) {
            const std::string name = path.substr(path.rfind('/') + 1);
            struct stat st;
            if (!work_name(f, name) || bsp_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const std::string key = moved_key(path, st);
            if (std::find(was_moved.begin(), was_moved.end(), key) != was_moved.end()) {
                still_kept.push_back(key);
                continue;
            }
            if (g_moves.size() >= kMoveMaxFiles || bytes + (long long)st.st_size > kMoveMaxBytes) {
                left++;
                continue;
            }
            bytes += (long long)st.st_size;
            g_moves.push_back({path, dst + "/" + name});
        }
    }
    if (still_kept != was_moved) {
        g_moved = still_kept;
        write_moved_list(to);
    }
    g_moved = still_kept;
    if (!g_moves.empty())
        LOG_I("network work: moving %zu queued files (%lld bytes) from card %d to card %d\n", g_moves.size(),
              bytes, from, to);
    if (left) LOG_E("network work: %zu queued files past the move bound left on card %d\n", left, from);
}

// True when both files hold the same bytes.
bool same_content(const std::string& a, const std::string& b) {
    const int fa = bsp_open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fa < 0) return false;
    const int fb = bsp_open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fb < 0) {
        bsp_close(fa);
        return false;
    }
    struct stat sa, sb;
    bool same = fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
                sa.st_size == sb.st_size;
    std::vector<char> va(16 * 1024), vb(16 * 1024);
    char* ba = va.data();
    char* bb = vb.data();
    while (same) {
        const ssize_t na = bsp_read(fa, ba, va.size());
        if (na <= 0) {
            same = na == 0;
            break;
        }
        ssize_t got = 0;
        while (got < na) {
            const ssize_t nb = bsp_read(fb, bb + got, (size_t)(na - got));
            if (nb <= 0) break;
            got += nb;
        }
        same = got == na && memcmp(ba, bb, (size_t)na) == 0;
    }
    bsp_close(fa);
    bsp_close(fb);
    return same;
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
        return;
    }
    struct stat st;
    const bool known = bsp_lstat(m.from.c_str(), &st) == 0;
    if (file_unlink(m.from.c_str()) == 0) {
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

// Copies one file to its new place through a temporary name and a rename that never replaces a
// file, then removes the old one. A name already on the new card is skipped, unless it holds the
// same bytes (a move cut by a power cut after its rename): then only the old one goes. A file
// that cannot be read stays where it is.
void move_one(const st_MOVE& m) {
    if (file_exists(m.to.c_str())) {
        if (same_content(m.from, m.to)) {
            LOG_I("network work: %s already moved; the old one removed\n", m.to.c_str());
            remove_original(m);
        } else {
            LOG_D("network work: %s already on the new card; left\n", m.to.c_str());
        }
        return;
    }
    const std::string folder = folder_of(m.to);
    if (!dir_exists(folder.c_str())) file_mkdirs(folder.c_str());
    const int in = bsp_open(m.from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        LOG_E("network work: %s cannot be read (%s); left on the old card\n", m.from.c_str(),
              strerror(errno));
        return;
    }
    const std::string tmp = m.to + kMoveTempSuffix;
    bsp_unlink(tmp.c_str());  // a copy cut by an earlier stop
    const int out = bsp_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    const char* what = ok ? "read" : "create";
    int err = ok ? 0 : errno;
    char buf[64 * 1024];
    while (ok) {
        const ssize_t n = bsp_read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            what = "read";
            err = errno;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = bsp_write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                what = "write";
                err = w < 0 ? errno : EIO;
            } else {
                done += w;
            }
        }
    }
    bsp_close(in);
    if (out >= 0) {
        if (ok && bsp_fsync(out) != 0) {
            ok = false;
            what = "sync";
            err = errno;
        }
        if (bsp_close(out) != 0 && ok) {
            ok = false;
            what = "close";
            err = errno;
        }
    }
    if (ok && bsp_rename_noreplace(tmp.c_str(), m.to.c_str()) != 0) {
        err = errno;
        bsp_unlink(tmp.c_str());
        if (err == EEXIST) {
            LOG_D("network work: %s already on the new card; left\n", m.to.c_str());
            return;
        }
        ok = false;
        what = "rename";
    }
    if (!ok) {
        if (out >= 0) bsp_unlink(tmp.c_str());
        LOG_E("network work: %s not moved (%s: %s); left on the old card\n", m.from.c_str(), what,
              strerror(err));
        return;
    }
    // The copy is whole on the new card: only now does the old one go.
    remove_original(m);
}

}  // namespace

int card_work_list(int from, int to) {
    if ((from != 0 && from != 1) || (to != 0 && to != 1) || from == to) {
        card_work_clear();
        return 0;
    }
    list_moves_impl(from, to);
    return (int)g_moves.size();
}

int card_work_pending() {
    return (int)(g_moves.size() - g_next_move);
}

namespace {
// Pulled, or unmounted (a forced unmount, the Wi-Fi card's hand-over, the shutdown): either way
// its mount point is a folder of the root file system now.
bool card_gone(int slot) {
    return slot >= 0 && (sd_card_has_left(slot) || !sd_card_present(slot) || !SD_get_IsMounted(slot));
}
}  // namespace

int card_work_move_next() {
    // Either card pulled or unmounted mid-move: what is left stays on the old card (a copy to a
    // card that left would land where no card is, and its original would go).
    const int gone = card_gone(g_from) ? g_from : card_gone(g_to) ? g_to : -1;
    if (g_next_move < g_moves.size() && gone >= 0) {
        LOG_E("network work: card %d left or unmounted; %d queued files stay on card %d\n", gone,
              card_work_pending(), g_from);
        card_work_clear();
    }
    if (g_next_move < g_moves.size()) move_one(g_moves[g_next_move++]);
    return card_work_pending();
}

void card_work_move_all(int from, int to) {
    const long long until = thread_monotonic_ms() + kStartMoveMaxMs;
    if (card_work_list(from, to) > 0)
        while (card_work_move_next() > 0)
            if (thread_monotonic_ms() >= until) {
                LOG_E("network work: %d queued files left on card %d for the next start\n", card_work_pending(),
                      from);
                break;
            }
    card_work_clear();
}

void card_work_clear() {
    g_moves.clear();
    g_next_move = 0;
    g_moved.clear();
    g_from = g_to = -1;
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
