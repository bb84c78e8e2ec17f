// The power-cut model of the board layer (sim_fault.h).
//
// While a test has the layer active every changing file call comes through here under one
// lock. For files on a card slot (mounted without synchronous writes) the model keeps what a
// power cut could fall back to: the file's content as of its last fsync (taken when the file is
// first changed, and again at each fsync), and a journal of the renames, unlinks and creations
// on the card that no fsync has put on it yet: as on vfat, a folder's fsync writes that folder's
// entries, a file's fsync its own entry (its create, its new name) and nothing else. A cut acts
// on a path only while the file or folder it tracked is still the one there. Other files are written synchronously (the NAND
// partition) or lost anyway (/tmp), so nothing is kept for them. A file is a card's by where the
// call lands once links are followed (board_resolved_host): the network programs write the
// card's tmp folder through the link /tmp/network.
#include "sim_fault.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board.h"
#include "sim_fault_hooks.h"

std::atomic<bool> g_sim_fault_active{false};

namespace {

constexpr size_t kSector = 512;
constexpr off_t kMaxShadow = 64 << 20;  // larger files are taken as kept whole by a cut

enum PathFaultKind { kFail, kStall, kLose };
struct PathFault {
    std::string prefix;
    PathFaultKind kind;
    int err;
    int count;  // failures left; < 0 for ever
    int ms;
    int skip = 0;  // calls that still pass before the failures start
    bool opens = false;  // kFail: creates and opens for writing fail too (a dying card)
};

// The power of one board, shared by the programs of a whole-program run (the recorder and the
// network program it starts): one count of writes and bytes, and who the cut fell on. It lives in
// a small file every program maps; the first program armed makes it and names it to the others
// through its environment.
constexpr uint32_t kBoardMagic = 0x50574232;  // "PWB2"
struct Board {
    uint32_t magic;
    // 0 while the board has power; then the pid of the program the cut fell on. Every other
    // program of the board waits on this word (a futex) and stops when it changes.
    std::atomic<uint32_t> cut_by;
    std::atomic<uint64_t> writes;
    std::atomic<uint64_t> bytes;
    uint64_t cut_at;    // 0: none
    int64_t cut_bytes;  // < 0: none
    uint32_t seed;
    char target[32];  // the cut falls only in a program whose name starts so ("" any)
    // "" for a count; else the cut falls right after a rename to a name ending so.
    char rename_suffix[32];
    char armed_as[128];  // DR_SIM_POWER_CUT as armed: a program joins only the same cut
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the board's counts are shared between processes");

// A card file changed since the layer became active.
struct Tracked {
    std::string host;    // current host path (follows renames)
    bool existed;        // the file existed as of the last sync
    std::string synced;  // its content as of the last sync
    bool too_large;
};

enum DirOpKind { kCreate, kRename, kUnlink };
// A file or folder: a cut acts on a path only while the same one is there.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId& o) const { return ino != 0 && dev == o.dev && ino == o.ino; }
};
FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
FileId lstat_id(const std::string& host) {
    struct stat st;
    return lstat(host.c_str(), &st) == 0 ? id_of(st) : FileId();
}
// The folder holding `host`.
FileId folder_id(const std::string& host) {
    const size_t slash = host.rfind('/');
    struct stat st;
    if (slash == std::string::npos || stat(slash ? host.substr(0, slash).c_str() : "/", &st) != 0) return FileId();
    return id_of(st);
}
struct DirOp {
    DirOpKind kind;
    int card;
    std::string from, to;     // create/unlink: `from` only
    bool had_target;          // rename: `to` existed (durably) before; unlink: the file did
    std::string old_content;  // its durable content
    FileId file;              // create, rename: the file made or moved
    FileId from_dir, to_dir;  // the folders of `from` and `to`
    // rename: the entry in that folder reached the card (a sync of the folder; of the file itself
    // for its new entry, as vfat writes a file's own entry at its fsync)
    bool from_done = false, to_done = false;
};

struct State {
    std::mutex mutex;
    uint64_t writes = 0;
    uint64_t cut_at = 0;          // 0: none
    int64_t cut_bytes_left = -1;  // < 0: none
    uint32_t seed = 0;
    bool cut = false;
    std::vector<PathFault> faults;
    std::vector<PathFault> open_faults;  // failing opens, apart: a write fault never hides one
    std::vector<PathFault> read_faults;  // failing reads after a good open
    std::vector<PathFault> read_stalls;  // slow reads: apart, so a write fault of the prefix stays seen
    std::vector<std::pair<std::string, std::string>> refusal_logs;  // logical prefix, host log
    std::map<std::pair<dev_t, ino_t>, Tracked> files;
    std::vector<DirOp> journal;
    bool exit_on_cut = false;  // armed from the environment: the program stops at the cut
    Board* board = nullptr;    // the board's shared power, in a whole-program run with one
    std::string name;          // this program's name, for a cut aimed at one program
    std::string cut_rename;    // with no board: the cut falls right after a rename to a name ending so
    // The power-cut model keeps what a cut could take back (from a reset or an armed cut on);
    // path faults alone (a failing or slow card in a whole-program run) need none of it.
    bool model = false;
    uint64_t clears = 0;  // sim_fault_clear_path_faults calls: a stalled write ends there
    std::condition_variable cleared;
    int slots[kSimSlots] = {};  // kSimSlot*: what each card slot takes
    // The power went while a program ran (its stand-in leaves what a cut midway does): the
    // other threads of a program armed from the environment wait here for the end it brings.
    bool run_cut = false;
    std::condition_variable_any run_over;
};
State& state() {
    static State* s = new State;  // outlives static destructors that may still write
    return *s;
}

// splitmix-style mixing: a seeded, repeatable choice per file and per sector.
uint32_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return (uint32_t)(x ^ (x >> 31));
}
uint64_t hash_text(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Logical path of a host path ("" when it is not under the root).
std::string logical_of(const std::string& host) {
    const std::string& root = board_root();
    if (root.empty()) return host;
    if (host.size() > root.size() && host.compare(0, root.size(), root) == 0 && host[root.size()] == '/')
        return host.substr(root.size());
    return std::string();
}
std::string host_of_fd(int fd) {
    char link[64], buf[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    buf[n] = 0;
    return buf;
}
// Card slot of a logical path ("/mnt/mmcN/..."), or -1.
int card_of(const std::string& logical) {
    if (logical.compare(0, 8, "/mnt/mmc") != 0) return -1;
    size_t i = 8;
    int n = 0;
    if (i >= logical.size() || logical[i] < '0' || logical[i] > '9') return -1;
    while (i < logical.size() && logical[i] >= '0' && logical[i] <= '9') n = n * 10 + (logical[i++] - '0');
    return i < logical.size() && logical[i] == '/' ? n : -1;
}
// Card slot of a folder: a card's top folder is its bare mount point too.
int card_of_folder(const std::string& logical) {
    const int card = card_of(logical);
    return card >= 0 ? card : card_of(logical + "/");
}

// Where a call on `host` lands, for the model and the path faults: its host path with the links on
// its way followed, and that path's logical one. Nothing is resolved while neither needs it.
struct Where {
    std::string real, logical;
};
bool any_slot_gone(const State& s) {
    for (int slot : s.slots)
        if (slot != kSimSlotIn) return true;
    return false;
}
Where where_of(const State& s, const std::string& host, bool follow_last) {
    if (!s.model && s.faults.empty() && s.open_faults.empty() && !any_slot_gone(s)) return {host, logical_of(host)};
    Where w;
    w.real = board_resolved_host(host, follow_last);
    w.logical = logical_of(w.real);
    return w;
}

bool read_file(const std::string& host, std::string* out) {
    out->clear();
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out->append(buf, (size_t)r);
    }
    close(fd);
    return true;
}
void write_file(const std::string& host, const std::string& content) {
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = pwrite(fd, content.data() + done, content.size() - done, (off_t)done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    if (ftruncate(fd, (off_t)content.size()) != 0) {
        // the file keeps its size; nothing else to do in a test harness
    }
    close(fd);
}

// The tracked entry of a card file about to change (made on first change: its content now is
// what the card holds durably). nullptr for files the model keeps no state for.
Tracked* track(State& s, const std::string& host, const struct stat& st) {
    if (!s.model || !S_ISREG(st.st_mode) || card_of(logical_of(host)) < 0) return nullptr;
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = s.files.find(key);
    if (it != s.files.end()) {
        it->second.host = host;
        return &it->second;
    }
    Tracked t;
    t.host = host;
    t.existed = true;
    t.too_large = st.st_size > kMaxShadow;
    if (!t.too_large) read_file(host, &t.synced);
    return &s.files.emplace(key, std::move(t)).first->second;
}
Tracked* track_fd(State& s, int fd, std::string* host_out = nullptr) {
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    std::string host = host_of_fd(fd);
    if (host_out) *host_out = host;
    if (host.empty() || st.st_nlink == 0) return nullptr;
    return track(s, host, st);
}

void apply_locked(State& s);

// A whole program armed from the environment stops where the power goes, as the board does;
// what it had not synced is settled first, so that its next start sees what a real cut leaves.
void stop_program_if_armed(State& s) {
    if (!s.exit_on_cut) return;
    apply_locked(s);
    // The power is gone: the program stops at once, whatever thread finds it so. Not through
    // _exit, which a sanitizer takes as an orderly end and checks threads that never got to end.
    syscall(SYS_exit_group, SIM_FAULT_EXIT_STATUS);
    _exit(SIM_FAULT_EXIT_STATUS);
}

// Whether the cut of the board may fall in this program.
bool cut_may_fall_here(const State& s) {
    return !s.board->target[0] || s.name.compare(0, strlen(s.board->target), s.board->target) == 0;
}

// The cut falls here: the board's power is gone for every program on it. The first program to
// claim it is named in the board and in DR_ROOT/sim/power_cut.log; the others are woken. False
// when it fell in another program first (this one only stops).
bool claim_cut(State& s, const char* op) {
    s.cut = true;
    if (!s.board) return true;
    uint32_t none = 0;
    const uint32_t me = (uint32_t)getpid();
    if (!s.board->cut_by.compare_exchange_strong(none, me)) return false;  // it fell elsewhere first
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s.board->cut_by), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
    if (board_root().empty()) return true;
    char line[160];
    const int n = snprintf(line, sizeof line, "%d %s %s %llu %llu\n", (int)me, s.name.c_str(), op,
                           (unsigned long long)s.board->writes.load(), (unsigned long long)s.board->bytes.load());
    const int fd = ::open((board_root() + "/sim/power_cut.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                          0644);
    if (fd < 0) return true;
    const ssize_t w = ::write(fd, line, n > 0 && (size_t)n < sizeof line ? (size_t)n : 0);
    (void)w;
    ::close(fd);
    return true;
}

// True when the power is gone (the cut fell here, or in another program of the board: a program
// armed from the environment then stops here).
bool power_gone(State& s) {
    if (s.cut) {
        // A thread of a program whose power went during a program run never runs on into
        // failing calls: the program ends once the run has left what the cut leaves.
        if (s.run_cut && s.exit_on_cut)
            for (;;) s.run_over.wait(s.mutex);
        return true;
    }
    if (!s.board || s.board->cut_by.load() == 0) return false;
    s.cut = true;
    stop_program_if_armed(s);
    return true;
}

// Whether the power goes right after a rename to `to` (host path): a cut armed as
// "rename=SUFFIX" and a new name ending so, in a program the cut may fall in.
bool rename_cuts_here(const State& s, const std::string& to) {
    const char* suffix = s.board ? s.board->rename_suffix : s.cut_rename.c_str();
    const size_t n = strlen(suffix);
    if (n == 0 || to.size() < n || to.compare(to.size() - n, n, suffix) != 0) return false;
    return !s.board || cut_may_fall_here(s);
}

// Counts one changing call; false (errno EIO) when the power is gone or goes now.
bool take_write(State& s) {
    if (power_gone(s)) {
        errno = EIO;
        return false;
    }
    s.writes++;
    if (s.board) {
        const uint64_t n = s.board->writes.fetch_add(1) + 1;
        if (s.board->cut_at && n >= s.board->cut_at && cut_may_fall_here(s)) {
            claim_cut(s, "write");
            stop_program_if_armed(s);
            errno = EIO;
            return false;
        }
        return true;
    }
    if (s.cut_at && s.writes >= s.cut_at) {
        s.cut = true;
        stop_program_if_armed(s);
        errno = EIO;
        return false;
    }
    return true;
}

const char* errno_name(int err, char* buf, size_t cap) {
    static const struct {
        int err;
        const char* name;
    } kNames[] = {{EIO, "EIO"},       {ENOSPC, "ENOSPC"}, {EDQUOT, "EDQUOT"}, {EROFS, "EROFS"},
                  {EMFILE, "EMFILE"}, {ENOENT, "ENOENT"}, {EACCES, "EACCES"}, {ENOMEDIUM, "ENOMEDIUM"}};
    for (const auto& n : kNames)
        if (n.err == err) return n.name;
    snprintf(buf, cap, "%d", err);
    return buf;
}

// One line for a call a path fault refused (sim_fault_log_refusals), when its path is logged.
// Called with the lock held: the lines of one program stay in the order of its refusals.
void log_refusal(State& s, const std::string& logical, const char* op, int err) {
    const std::string* log = nullptr;
    for (const auto& l : s.refusal_logs)
        if (logical.compare(0, l.first.size(), l.first) == 0) log = &l.second;
    if (!log) return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Where the program's output stood: what it printed before this call is before this offset.
    const off_t out = lseek(STDERR_FILENO, 0, SEEK_CUR);
    char name[16];
    char head[160];
    snprintf(head, sizeof head, "%lld.%06ld %d %lld %s %s ", (long long)ts.tv_sec, ts.tv_nsec / 1000,
             (int)getpid(), (long long)out, op, errno_name(err, name, sizeof name));
    const std::string line = head + logical + "\n";
    const int fd = ::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
    struct stat mine, named;
    // Past the bound the file is set aside whole, unless another program has just done so.
    if (fstat(fd, &mine) == 0 && mine.st_size >= (off_t)kRefusalLogMax && stat(log->c_str(), &named) == 0 &&
        named.st_ino == mine.st_ino && named.st_dev == mine.st_dev)
        ::rename(log->c_str(), (*log + ".1").c_str());
    ::close(fd);
}

// The path fault for a logical path, or nullptr.
PathFault* fault_for(State& s, const std::string& logical) {
    if (logical.empty()) return nullptr;
    for (auto& f : s.faults)
        if (logical.compare(0, f.prefix.size(), f.prefix) == 0) return &f;
    return nullptr;
}
// Applies a failing path fault to the call `op`; true when the call must fail (errno set).
bool path_fails(State& s, const std::string& logical, int* stall_ms, bool* lose, const char* op) {
    PathFault* f = fault_for(s, logical);
    if (!f) return false;
    if (f->kind == kStall) *stall_ms = f->ms;
    if (f->kind == kLose) *lose = true;
    if (f->kind != kFail || f->count == 0) return false;
    if (f->skip > 0) {
        f->skip--;
        return false;
    }
    if (f->count > 0) f->count--;
    log_refusal(s, logical, op, f->err);
    errno = f->err;
    return true;
}

// A dying card's refusal of a create or an open for writing (`op`); true when refused (errno set).
bool card_refuses(State& s, const std::string& logical, const char* op) {
    PathFault* f = fault_for(s, logical);
    if (!f || f->kind != kFail || !f->opens || f->count == 0 || f->skip > 0) return false;
    if (f->count > 0) f->count--;
    log_refusal(s, logical, op, f->err);
    errno = f->err;
    return true;
}

// An fsync of `synced` (a file or a folder of the card) puts on the card what vfat writes then: a
// folder's entries (the names made, moved in or out, removed there), a file's own entry (its
// create, its new name), and the FAT, which frees the clusters of every file removed on the card:
// no removal there is undone after it. Nothing else of the card's journal.
void commit_synced(State& s, int card, const struct stat& synced) {
    const FileId me = id_of(synced);
    const bool folder = S_ISDIR(synced.st_mode);
    std::vector<DirOp> keep;
    for (auto& op : s.journal) {
        if (op.card == card) {
            const bool own = op.file == me;
            const bool from_here = folder && op.from_dir == me;
            if (op.kind == kRename) {
                op.from_done = op.from_done || from_here;
                op.to_done = op.to_done || own || (folder && op.to_dir == me);
                if (op.from_done && op.to_done) continue;
            } else if (from_here || (op.kind == kCreate && own) || op.kind == kUnlink) {
                continue;
            }
        }
        keep.push_back(std::move(op));
    }
    s.journal.swap(keep);
}
// Every entry of the card is on it (an unmount writes the card back).
void commit_card(State& s, int card) {
    std::vector<DirOp> keep;
    for (auto& op : s.journal)
        if (op.card != card) keep.push_back(std::move(op));
    s.journal.swap(keep);
    for (auto it = s.files.begin(); it != s.files.end();)
        it = card_of(logical_of(it->second.host)) == card ? s.files.erase(it) : std::next(it);
}

void settle_cards(State& s, uint32_t seed, int only);

// A slot takes `now` from here on: a card pulled loses what it had not written back, as at a cut
// (nothing is left to settle once the power is gone); an unmount writes everything back first.
void slot_changed_locked(State& s, int slot, int now, bool arm) {
    const int was = s.slots[slot];
    if (was == now) return;
    s.slots[slot] = now;
    if (!s.cut && now == kSimSlotPulled) settle_cards(s, s.seed ^ mix(0x70756c6cu + (uint64_t)slot), slot);
    if (!s.cut && now == kSimSlotUnmounted && was != kSimSlotPulled) commit_card(s, slot);
    if (now != kSimSlotIn && arm) g_sim_fault_active.store(true);
    // Back in, with no cut armed and no fault: the writes go straight again, with no lock.
    if (now == kSimSlotIn && !s.model && !s.board && !s.cut && s.faults.empty() && s.open_faults.empty() &&
        s.read_faults.empty() && s.read_stalls.empty() && !any_slot_gone(s))
        g_sim_fault_active.store(false);
}

// How a refused call names what it changes: through a descriptor opened before, or by a path
// (`makes`: a new name, a create, a mkdir or a symlink).
enum SlotCall { kByDescriptor, kByPath, kMakes };

// A changing call on a slot that takes none (its card out, unmounted or held by the phone); true
// when refused (errno set, logged as the slot's refusals are). A slot seen gone is looked at again
// here: another program (board-sim, the recorder's mount) may have put it back since.
bool slot_refuses(State& s, const std::string& logical, const char* op, SlotCall how) {
    const int card = card_of(logical);
    if (card < 0 || card >= kSimSlots || s.slots[card] == kSimSlotIn) return false;
    slot_changed_locked(s, card, sim_card_slot_state_now(card), true);
    const int now = s.slots[card];
    if (now == kSimSlotIn) return false;
    // A card unmounted lazily (a busy unmount fails, and the product then detaches it) still
    // takes the writes of the descriptors open on it; only a card gone or held refuses them.
    if (now == kSimSlotUnmounted && how == kByDescriptor) return false;
    int err = EIO;
    if (now == kSimSlotUnmounted && how != kByDescriptor) {
        // The bare mount point holds none of the card's names; a new one right in it would be
        // the board's read-only root's.
        const size_t top = logical.find('/', 8);
        err = how == kMakes && logical.find('/', top + 1) == std::string::npos ? EROFS : ENOENT;
    }
    log_refusal(s, logical, op, err);
    errno = err;
    return true;
}

// Durable content of a file that a rename replaces or an unlink removes.
void durable_content(State& s, const std::string& host, bool* existed, std::string* content) {
    struct stat st;
    *existed = false;
    content->clear();
    if (lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto it = s.files.find(std::make_pair(st.st_dev, st.st_ino));
    if (it != s.files.end()) {
        // A file too large to keep is never brought back: an empty one in its place would be
        // what no card ever held.
        *existed = it->second.existed && !it->second.too_large;
        *content = it->second.synced;
        s.files.erase(it);  // the inode may be reused by a later file
        return;
    }
    *existed = true;
    read_file(host, content);
}

// A slow write takes its time, or ends early once the test clears the faults (`gen`: the clears
// seen when the write began), so a test may stall a card far longer than it could ever wait.
void stall_write(State& s, int ms, uint64_t gen) {
    if (ms <= 0) return;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.cleared.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.clears != gen; });
}

// Removes everything below a host folder (the folder itself stays).
void empty_folder(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
    for (const auto& n : names) {
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            empty_folder(p);
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }
}

void reset_locked(State& s) {
    s.exit_on_cut = false;
    s.board = nullptr;  // left mapped: its watcher may still look at it
    s.writes = 0;
    s.cut_at = 0;
    s.cut_bytes_left = -1;
    s.cut_rename.clear();
    s.seed = 0;
    s.cut = false;
    s.faults.clear();
    s.open_faults.clear();
    s.read_faults.clear();
    s.read_stalls.clear();
    s.refusal_logs.clear();
    s.files.clear();
    s.journal.clear();
    for (int& slot : s.slots) slot = kSimSlotIn;
    s.run_cut = false;
}

// What a cut leaves of one card file: kept, dropped back to the synced content, or torn. Only
// while its path still names that file: one removed since (by a format, by another program) is
// not brought back over a new file of the same name.
void settle_file(const std::pair<dev_t, ino_t>& key, const Tracked& t, uint32_t seed) {
    if (t.too_large) return;
    if (!(lstat_id(t.host) == FileId{key.first, key.second})) return;
    std::string now;
    if (!read_file(t.host, &now)) return;
    if (t.existed && now == t.synced) return;
    const uint64_t fh = hash_text(logical_of(t.host)) ^ seed;
    const uint32_t choice = mix(fh) % 3;
    std::string out;
    if (choice == 0) return;  // everything reached the card
    if (choice == 1) {
        out = t.synced;  // nothing did: back to the last sync, size included
    } else {
        // Torn: each changed sector is the new or the old one; the size is one of the two.
        const std::string& old = t.synced;
        size_t size = (mix(fh + 1) & 1) ? now.size() : old.size();
        out.assign(size, '\0');
        for (size_t at = 0; at < size; at += kSector) {
            size_t n = size - at < kSector ? size - at : kSector;
            const bool take_new = mix(fh + 2 + at / kSector) & 1;
            const std::string& src = take_new ? now : old;
            if (at < src.size()) memcpy(&out[at], src.data() + at, std::min(n, src.size() - at));
        }
    }
    write_file(t.host, out);
}

// Takes back a name change that had not reached the card, where the file or folder it named is
// still the one there (another program or a format may have put a new one in its place).
void undo(const DirOp& op) {
    struct stat st;
    switch (op.kind) {
        case kCreate:
            if (lstat_id(op.from) == op.file) unlink(op.from.c_str());
            break;
        case kRename: {
            if (!(lstat_id(op.to) == op.file)) break;
            const bool old_name_free = lstat(op.from.c_str(), &st) != 0 && folder_id(op.from) == op.from_dir;
            if (op.to_done) {
                // Only the new entry reached the card: the old one names the same data too.
                struct stat moved;
                std::string data;
                if (old_name_free && lstat(op.to.c_str(), &moved) == 0 && S_ISREG(moved.st_mode) &&
                    read_file(op.to, &data))
                    write_file(op.from, data);
                break;
            }
            if (op.from_done) {
                // The old entry went and the new one never came: the file is lost, and a file the
                // rename replaced keeps its entry.
                unlink(op.to.c_str());
            } else if (old_name_free) {
                rename(op.to.c_str(), op.from.c_str());
            }
            if (op.had_target && lstat(op.to.c_str(), &st) != 0) write_file(op.to, op.old_content);
            break;
        }
        case kUnlink:
            if (op.had_target && lstat(op.from.c_str(), &st) != 0 && folder_id(op.from) == op.from_dir)
                write_file(op.from, op.old_content);
            break;
    }
}

// The model knows a card's files by the kernel's paths of open descriptors (links resolved): under
// a root named through a link it would track nothing, and every cut would pass unseen. Programs
// refuse such a root at start (board_check_root); a test that made one stops here.
void check_root_is_real() {
    const std::string& root = board_root();
    if (root.empty()) return;
    char real[PATH_MAX];
    if (realpath(root.c_str(), real) && root == real) return;
    fprintf(stderr,
            "sim_fault: the board root %s is reached through a link or a relative path; the power-cut model "
            "cannot see its cards: give the folder's own path\n",
            root.c_str());
    abort();
}

}  // namespace

// ---- test side -------------------------------------------------------------------------------

void sim_fault_reset() {
    check_root_is_real();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    reset_locked(s);
    s.model = true;
    g_sim_fault_active.store(true);
}

void sim_fault_disable() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    g_sim_fault_active.store(false);
    reset_locked(s);
    s.model = false;
}

uint64_t sim_fault_write_count() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.writes;
}

void sim_fault_arm_power_cut(uint64_t k, uint32_t seed) {
    check_root_is_real();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cut_at = s.writes + (k ? k : 1);
    s.seed = seed;
    s.model = true;
    g_sim_fault_active.store(true);
}

void sim_fault_arm_power_cut_bytes(uint64_t bytes, uint32_t seed) {
    check_root_is_real();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cut_bytes_left = (int64_t)bytes;
    s.seed = seed;
    s.model = true;
    g_sim_fault_active.store(true);
}

bool sim_fault_power_cut_happened() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.cut;
}

namespace {
// Settles what the cards (`only` >= 0: that card alone) had not written back, and forgets it:
// each file's unsynced data, and per card the journal, on the card up to a seeded point; later
// entries are undone, newest first.
void settle_cards(State& s, uint32_t seed, int only) {
    for (auto it = s.files.begin(); it != s.files.end();) {
        if (only >= 0 && card_of(logical_of(it->second.host)) != only) {
            ++it;
            continue;
        }
        settle_file(it->first, it->second, seed);
        it = s.files.erase(it);
    }
    std::vector<DirOp> ops, others;
    for (auto& op : s.journal) (only < 0 || op.card == only ? ops : others).push_back(std::move(op));
    s.journal.swap(others);
    std::map<int, size_t> ops_per_card;
    for (const auto& op : ops) ops_per_card[op.card]++;
    std::map<int, size_t> keep;
    for (const auto& c : ops_per_card)
        keep[c.first] = mix((uint64_t)seed * 31 + (uint64_t)c.first) % (c.second + 1);
    std::map<int, size_t> seen;
    std::vector<const DirOp*> undone;
    for (const auto& op : ops)
        if (seen[op.card]++ >= keep[op.card]) undone.push_back(&op);
    for (auto it = undone.rbegin(); it != undone.rend(); ++it) undo(**it);
}

void apply_locked(State& s) {
    settle_cards(s, s.seed, -1);
    if (!board_root().empty()) empty_folder(board_root() + "/tmp");
    reset_locked(s);
}
}  // namespace

void sim_fault_apply_power_cut() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    apply_locked(s);
}

namespace {
constexpr const char* kBoardEnv = "DR_SIM_POWER_BOARD";

// Every other program of the board stops once the cut falls somewhere: it settles what it had
// not synced, as the one the cut fell on does, and ends with the power-cut status.
void watch_board(Board* b) {
    for (;;) {
        const uint32_t by = b->cut_by.load();
        if (by == 0) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&b->cut_by), FUTEX_WAIT, 0u, nullptr, nullptr, 0);
            continue;
        }
        if (by == (uint32_t)getpid()) return;  // it fell here: this program stops itself
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.board != b) return;  // the layer was reset since
        s.cut = true;
        stop_program_if_armed(s);
        return;
    }
}

Board* map_board(int fd) {
    void* p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<Board*>(p);
}

// The board of a program started by an armed one (its path in the environment), when it was
// armed with the same cut; nullptr otherwise.
Board* join_board(const char* armed_as) {
    const char* path = getenv(kBoardEnv);
    if (!path || !*path) return nullptr;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    Board* b = fstat(fd, &st) == 0 && st.st_size >= (off_t)sizeof(Board) ? map_board(fd) : nullptr;
    ::close(fd);
    if (b && (b->magic != kBoardMagic || strncmp(b->armed_as, armed_as, sizeof b->armed_as) != 0)) {
        munmap(b, sizeof(Board));
        b = nullptr;
    }
    return b;
}

// A new board under DR_ROOT/sim, named to the programs this one starts; nullptr without a root.
// Made aside and renamed into place: a program of an earlier boot that still maps the last one
// keeps its own.
Board* make_board(const char* armed_as, bool bytes, uint64_t n, uint32_t seed, const std::string& target,
                  const std::string& suffix) {
    const std::string& root = board_root();
    if (root.empty() || strlen(armed_as) >= sizeof(Board::armed_as) ||
        target.size() >= sizeof(Board::target) || suffix.size() >= sizeof(Board::rename_suffix))
        return nullptr;
    ::mkdir((root + "/sim").c_str(), 0755);
    const std::string path = root + "/sim/power_cut.board";
    const std::string made = path + "." + std::to_string(getpid());
    const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    Board* b = ftruncate(fd, sizeof(Board)) == 0 ? map_board(fd) : nullptr;
    ::close(fd);
    if (!b) {
        ::unlink(made.c_str());
        return nullptr;
    }
    b = new (b) Board();
    b->magic = kBoardMagic;
    b->cut_at = bytes || !suffix.empty() ? 0 : n;
    b->cut_bytes = bytes ? (int64_t)n : -1;
    snprintf(b->rename_suffix, sizeof b->rename_suffix, "%s", suffix.c_str());
    b->seed = seed;
    snprintf(b->target, sizeof b->target, "%s", target.c_str());
    snprintf(b->armed_as, sizeof b->armed_as, "%s", armed_as);
    if (::rename(made.c_str(), path.c_str()) != 0) {
        ::unlink(made.c_str());
        munmap(b, sizeof(Board));
        return nullptr;
    }
    setenv(kBoardEnv, path.c_str(), 1);
    return b;
}
}  // namespace

int sim_fault_arm_from_env() {
    const char* v = getenv("DR_SIM_POWER_CUT");
    if (!v || !*v) return 0;
    const std::string armed_as = v;
    const bool bytes = strncmp(v, "bytes=", 6) == 0;
    // rename=SUFFIX: right after the first rename to a name ending so (a clip closed under its
    // final name), which a count of writes would almost never hit.
    const bool renamed = strncmp(v, "rename=", 7) == 0;
    std::string suffix;
    char* end = nullptr;
    unsigned long long n = 0;
    if (renamed) {
        end = const_cast<char*>(v) + 7;
        while (*end && (isalnum((unsigned char)*end) || strchr("_.+-", *end))) suffix += *end++;
    } else {
        n = strtoull(bytes ? v + 6 : v, &end, 10);
    }
    unsigned long seed = 0;
    if (end && *end == ':') seed = strtoul(end + 1, &end, 10);
    std::string target;
    if (end && *end == '@') {
        target = end + 1;
        end += strlen(end);
    }
    const bool point_ok = renamed ? !suffix.empty() && suffix.size() < sizeof(Board::rename_suffix) : n > 0;
    if (!end || *end || !point_ok || (armed_as.find('@') != std::string::npos && target.empty())) {
        fprintf(stderr,
                "DR_SIM_POWER_CUT=%s: expected k[:seed][@program], bytes=N[:seed][@program] or "
                "rename=SUFFIX[:seed][@program]\n",
                v);
        return -1;
    }
    // The board loses power once, for all its programs: the first program armed makes the
    // board's count and the programs it starts (which inherit this environment) join it.
    Board* b = join_board(v);
    if (!b) b = make_board(v, bytes, n, (uint32_t)seed, target, suffix);
    if (!b) {
        // No board to share (no root): this program alone is armed, and the programs it starts
        // are not, since each would cut at its own count.
        unsetenv("DR_SIM_POWER_CUT");
    }
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        reset_locked(s);
        s.model = true;
        s.exit_on_cut = true;
        s.board = b;
        s.name = program_invocation_short_name ? program_invocation_short_name : "";
        if (b) {
            s.seed = b->seed;
        } else {
            if (renamed)
                s.cut_rename = suffix;
            else if (bytes)
                s.cut_bytes_left = (int64_t)n;
            else
                s.cut_at = n;
            s.seed = (uint32_t)seed;
        }
    }
    g_sim_fault_active.store(true);
    if (b) std::thread(watch_board, b).detach();
    return 1;
}

namespace {
#ifdef DR_BOARD_SIM
// Whole-program runs are armed before main.
[[maybe_unused]] const int g_armed_from_env = sim_fault_arm_from_env();
#endif
}  // namespace

void sim_fault_fail_writes(const char* logical_prefix, int err, int count) {
    if (!logical_prefix) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults.push_back({logical_prefix, kFail, err, count, 0});
    g_sim_fault_active.store(true);
}

void sim_fault_fail_writes_after(const char* logical_prefix, int err, int skip, int count) {
    if (!logical_prefix) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults.push_back({logical_prefix, kFail, err, count, 0, skip});
    g_sim_fault_active.store(true);
}

void sim_fault_fail_card(const char* logical_prefix, int err, int count) {
    sim_fault_fail_card_after(logical_prefix, err, 0, count);
}

void sim_fault_fail_card_after(const char* logical_prefix, int err, int skip, int count) {
    if (!logical_prefix) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    PathFault f{logical_prefix, kFail, err, count, 0, skip};
    // A card that says it has no room still opens what it holds (the overwrite must reach its
    // lists and remove files): only a failing card refuses opens and creates.
    f.opens = err != ENOSPC && err != EDQUOT;
    s.faults.push_back(f);
    g_sim_fault_active.store(true);
}

void sim_fault_log_refusals(const char* logical_prefix, const char* log_host) {
    if (!logical_prefix || !log_host) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.refusal_logs.emplace_back(logical_prefix, log_host);
}

void sim_fault_stall_writes(const char* logical_prefix, int ms) {
    if (!logical_prefix) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults.push_back({logical_prefix, kStall, 0, 0, ms});
    g_sim_fault_active.store(true);
}

void sim_fault_stall_reads(const char* logical_prefix, int ms) {
    if (!logical_prefix) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.read_stalls.push_back({logical_prefix, kStall, 0, 0, ms});
    g_sim_fault_active.store(true);
}

void sim_fault_lose_writes(const char* logical_prefix) {
    if (!logical_prefix) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults.push_back({logical_prefix, kLose, 0, 0, 0});
    g_sim_fault_active.store(true);
}

void sim_fault_fail_opens(const char* logical_prefix, int err, int count) {
    if (!logical_prefix) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open_faults.push_back({logical_prefix, kFail, err, count, 0});
    g_sim_fault_active.store(true);
}

void sim_fault_fail_reads(const char* logical_prefix, int err, int skip, int count) {
    if (!logical_prefix) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.read_faults.push_back({logical_prefix, kFail, err, count, 0, skip});
    g_sim_fault_active.store(true);
}

void sim_fault_clear_path_faults() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults.clear();
    s.open_faults.clear();
    s.read_faults.clear();
    s.read_stalls.clear();
    s.clears++;
    s.cleared.notify_all();
}

void sim_fault_clear_path_faults_under(const char* logical_prefix) {
    if (!logical_prefix) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string p = logical_prefix;
    std::vector<PathFault> keep;
    for (auto& f : s.faults)
        if (f.prefix.compare(0, p.size(), p) != 0) keep.push_back(std::move(f));
    s.faults.swap(keep);
    keep.clear();
    for (auto& f : s.read_stalls)
        if (f.prefix.compare(0, p.size(), p) != 0) keep.push_back(std::move(f));
    s.read_stalls.swap(keep);
    // Stalled writes end here (those under other prefixes too: they only end early).
    s.clears++;
    s.cleared.notify_all();
}

// ---- hooks of the layer ----------------------------------------------------------------------

namespace {
// A write that a slow card held: it lands only if the power is still there and the card still
// in its slot (a pull meanwhile settled the card without it). `n` bytes are written (0: a card
// that loses them), `len` reported.
ssize_t write_after_stall(State& s, int fd, const std::string& logical, const void* buf, size_t n, off_t offset,
                          size_t len) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (power_gone(s)) {
        errno = EIO;
        return -1;
    }
    if (slot_refuses(s, logical, "write", kByDescriptor)) return -1;
    if (n == 0) return (ssize_t)len;
    return offset < 0 ? ::write(fd, buf, n) : ::pwrite(fd, buf, n, offset);
}
}  // namespace

ssize_t sim_fault_write(int fd, const void* buf, size_t len, off_t offset) {
    State& s = state();
    int stall = 0;
    uint64_t gen = 0;
    bool lose = false;
    size_t part = len;
    bool cut_here = false;
    bool under_lock = false;
    std::string logical;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!take_write(s)) return -1;
        std::string host;
        Tracked* t = track_fd(s, fd, &host);
        (void)t;
        logical = logical_of(host);
        if (slot_refuses(s, logical, "write", kByDescriptor)) return -1;
        if (path_fails(s, logical, &stall, &lose, "write")) return -1;
        gen = s.clears;
        if (s.board && s.board->cut_bytes >= 0) {
            // The write that takes the board's bytes past the bound is cut there.
            const uint64_t bound = (uint64_t)s.board->cut_bytes;
            const uint64_t before = s.board->bytes.fetch_add(len);
            if (before + len > bound && cut_may_fall_here(s)) {
                part = before >= bound ? 0 : (size_t)(bound - before);
                s.cut = true;
                cut_here = true;
            }
        } else if (s.cut_bytes_left >= 0) {
            if ((uint64_t)s.cut_bytes_left < len) {
                part = (size_t)s.cut_bytes_left;
                s.cut = true;
                cut_here = true;
            }
            s.cut_bytes_left -= (int64_t)part;
        }
        if (cut_here) {
            // The power goes at this write, whatever the card does with it: what it took before
            // the cut reaches the file (a card that loses its writes takes the bytes all the same),
            // and the program stops here, before another thread finds the power gone and takes
            // its failing calls for a failing card.
            ssize_t w = (ssize_t)part;
            if (!lose && part > 0) w = offset < 0 ? ::write(fd, buf, part) : ::pwrite(fd, buf, part, offset);
            claim_cut(s, "write");
            stop_program_if_armed(s);
            if (w > 0) return w;
            errno = EIO;
            return -1;
        }
        // The model settles files under this lock (a cut, a pull, another program's cut): a
        // write it admitted lands under it too, never into a file already settled.
        under_lock = s.model;
        if (under_lock && stall == 0) {
            if (lose) return (ssize_t)len;
            return offset < 0 ? ::write(fd, buf, len) : ::pwrite(fd, buf, len, offset);
        }
    }
    stall_write(s, stall, gen);
    if (under_lock || stall > 0) return write_after_stall(s, fd, logical, buf, lose ? 0 : len, offset, len);
    if (lose) return (ssize_t)len;
    return offset < 0 ? ::write(fd, buf, len) : ::pwrite(fd, buf, len, offset);
}

int sim_fault_fsync(int fd) {
    State& s = state();
    int stall = 0;
    uint64_t gen = 0;
    bool lose = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!take_write(s)) return -1;
        std::string host;
        Tracked* t = track_fd(s, fd, &host);
        const std::string logical = logical_of(host);
        if (slot_refuses(s, logical, "sync", kByDescriptor)) return -1;
        if (path_fails(s, logical, &stall, &lose, "sync")) return -1;
        gen = s.clears;
        if (!lose && ::fsync(fd) != 0) return -1;
        if (t && !lose) {
            t->existed = true;
            if (!t->too_large) read_file(t->host, &t->synced);
        }
        const int card = card_of_folder(logical);
        struct stat synced;
        if (card >= 0 && !lose && fstat(fd, &synced) == 0) commit_synced(s, card, synced);
    }
    stall_write(s, stall, gen);
    return 0;
}

int sim_fault_ftruncate(int fd, off_t len) {
    State& s = state();
    int stall = 0;
    uint64_t gen = 0;
    bool lose = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!take_write(s)) return -1;
        std::string host;
        track_fd(s, fd, &host);
        const std::string logical = logical_of(host);
        if (slot_refuses(s, logical, "truncate", kByDescriptor)) return -1;
        if (path_fails(s, logical, &stall, &lose, "truncate")) return -1;
        gen = s.clears;
        if (s.model && stall == 0) return lose ? 0 : ::ftruncate(fd, len);  // as a write (sim_fault_write)
    }
    stall_write(s, stall, gen);
    return lose ? 0 : ::ftruncate(fd, len);
}

int sim_fault_truncate(const std::string& host, off_t len) {
    State& s = state();
    int stall = 0;
    uint64_t gen = 0;
    bool lose = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!take_write(s)) return -1;
        const Where w = where_of(s, host, true);
        if (slot_refuses(s, w.logical, "truncate", kByPath)) return -1;
        struct stat st;
        if (stat(host.c_str(), &st) == 0) track(s, w.real, st);
        if (path_fails(s, w.logical, &stall, &lose, "truncate")) return -1;
        gen = s.clears;
        if (s.model && stall == 0) return lose ? 0 : ::truncate(host.c_str(), len);  // as a write
    }
    stall_write(s, stall, gen);
    return lose ? 0 : ::truncate(host.c_str(), len);
}

int sim_fault_rename(const std::string& from, const std::string& to) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!take_write(s)) return -1;
    // A rename moves the names themselves: a link named on either side is moved or replaced, not
    // followed.
    const Where a = where_of(s, from, false), b = where_of(s, to, false);
    const int card = card_of(a.logical);
    const bool journal = s.model && card >= 0 && card == card_of(b.logical);
    DirOp op;
    op.kind = kRename;
    op.card = card;
    op.from = a.real;
    op.to = b.real;
    op.had_target = false;
    if (slot_refuses(s, a.logical, "rename", kByPath) || slot_refuses(s, b.logical, "rename", kByPath)) return -1;
    // A rename writes the card's folders: a dying card refuses it as it refuses a create.
    if (card_refuses(s, a.logical, "rename") || card_refuses(s, b.logical, "rename")) return -1;
    struct stat src;
    const bool have_src = lstat(from.c_str(), &src) == 0;
    if (journal && have_src) {
        op.file = id_of(src);
        op.from_dir = folder_id(a.real);
        op.to_dir = folder_id(b.real);
        durable_content(s, b.real, &op.had_target, &op.old_content);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return -1;
    if (have_src) {
        auto it = s.files.find(std::make_pair(src.st_dev, src.st_ino));
        if (it != s.files.end()) it->second.host = b.real;
    }
    if (journal) s.journal.push_back(std::move(op));
    if (rename_cuts_here(s, to)) {
        // The rename went through; the power goes at once after it, before the program hears so or
        // can sync the folder. A program that lost the claim to another one only stops.
        claim_cut(s, "rename");
        stop_program_if_armed(s);
    }
    return 0;
}

int sim_fault_unlink(const std::string& host) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!take_write(s)) return -1;
    const Where w = where_of(s, host, false);  // a link is removed, not what it names
    if (slot_refuses(s, w.logical, "unlink", kByPath)) return -1;
    // Removing a file writes the card's folder: a dying card refuses it as it refuses a create.
    if (card_refuses(s, w.logical, "unlink")) return -1;
    const int card = s.model ? card_of(w.logical) : -1;
    DirOp op;
    op.kind = kUnlink;
    op.card = card;
    op.from = w.real;
    op.had_target = false;
    if (card >= 0) {
        op.from_dir = folder_id(w.real);
        durable_content(s, w.real, &op.had_target, &op.old_content);
    }
    if (::unlink(host.c_str()) != 0) return -1;
    if (card >= 0) s.journal.push_back(std::move(op));
    return 0;
}

namespace {
// `logical`: where the open lands (links followed).
bool open_refused_locked(State& s, const std::string& logical) {
    if (logical.empty()) return false;
    for (auto& f : s.open_faults) {
        if (logical.compare(0, f.prefix.size(), f.prefix) != 0) continue;
        if (f.count == 0) return false;
        if (f.count > 0) f.count--;
        log_refusal(s, logical, "open", f.err);
        errno = f.err;
        return true;
    }
    return false;
}
}  // namespace

namespace {
PathFault* read_fault_locked(State& s, const std::string& host, std::string* logical_out = nullptr) {
    if (s.read_faults.empty()) return nullptr;
    const std::string logical = logical_of(board_resolved_host(host, true));
    if (logical_out) *logical_out = logical;
    if (logical.empty()) return nullptr;
    for (auto& f : s.read_faults)
        if (logical.compare(0, f.prefix.size(), f.prefix) == 0) return &f;
    return nullptr;
}
}  // namespace

namespace {
// The stall of a read of the file at `logical` (0: none).
int read_stall_locked(State& s, const std::string& logical) {
    if (logical.empty()) return 0;
    for (auto& f : s.read_stalls)
        if (logical.compare(0, f.prefix.size(), f.prefix) == 0) return f.ms;
    return 0;
}
}  // namespace

bool sim_fault_reads_armed(const std::string& host) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (read_fault_locked(s, host) != nullptr) return true;
    return !s.read_stalls.empty() && read_stall_locked(s, logical_of(board_resolved_host(host, true))) > 0;
}

ssize_t sim_fault_read_fd(int fd, void* buf, size_t len) {
    State& s = state();
    int stall = 0;
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.read_stalls.empty()) {
            stall = read_stall_locked(s, logical_of(host_of_fd(fd)));
            gen = s.clears;
        }
    }
    stall_write(s, stall, gen);
    return ::read(fd, buf, len);
}

ssize_t sim_fault_read(const std::string& host, int fd, void* buf, size_t len) {
    State& s = state();
    int stall = 0;
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        std::string logical;
        PathFault* f = read_fault_locked(s, host, &logical);
        if (!s.read_stalls.empty()) {
            if (logical.empty()) logical = logical_of(board_resolved_host(host, true));
            stall = read_stall_locked(s, logical);
            gen = s.clears;
        }
        if (f && f->count != 0) {
            if (f->skip > 0) {
                f->skip--;
            } else {
                if (f->count > 0) f->count--;
                log_refusal(s, logical, "read", f->err);
                errno = f->err;
                return -1;
            }
        }
    }
    stall_write(s, stall, gen);
    return ::read(fd, buf, len);
}

bool sim_fault_open_refused(const std::string& host) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.open_faults.empty()) return false;
    return open_refused_locked(s, logical_of(board_resolved_host(host, true)));
}

int sim_fault_open(const std::string& host, int flags, mode_t mode) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const bool changes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC));
    // Resolved once per open: the writes on the descriptor find the file by the descriptor.
    const Where w = changes || !s.open_faults.empty() ? where_of(s, host, !(flags & O_NOFOLLOW))
                                                      : Where{host, std::string()};
    if (open_refused_locked(s, w.logical)) return -1;
    if (!changes) return ::open(host.c_str(), flags, mode);
    if (power_gone(s)) {
        errno = EIO;
        return -1;
    }
    const int card = s.model ? card_of(w.logical) : -1;
    struct stat st;
    const bool existed = stat(host.c_str(), &st) == 0;
    if (slot_refuses(s, w.logical, existed ? "open" : "create", flags & O_CREAT ? kMakes : kByPath)) return -1;
    if (card_refuses(s, w.logical, existed ? "open" : "create")) return -1;
    // A file that is there is taken as it is before the open can truncate it.
    if (existed) track(s, w.real, st);
    const int fd = ::open(host.c_str(), flags, mode);
    if (fd < 0 || existed || card < 0) return fd;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        Tracked t;
        t.host = w.real;
        t.existed = false;
        t.too_large = false;
        s.files[std::make_pair(st.st_dev, st.st_ino)] = std::move(t);
        DirOp op;
        op.kind = kCreate;
        op.card = card;
        op.from = w.real;
        op.had_target = false;
        op.file = id_of(st);
        op.from_dir = folder_id(w.real);
        s.journal.push_back(std::move(op));
    }
    return fd;
}

int sim_fault_other_change() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (power_gone(s)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int sim_fault_mkdir(const std::string& host) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (power_gone(s)) {
        errno = EIO;
        return -1;
    }
    const std::string logical = where_of(s, host, false).logical;
    return slot_refuses(s, logical, "mkdir", kMakes) || card_refuses(s, logical, "mkdir") ? -1 : 0;
}

int sim_fault_path_change(const std::string& host, const char* op) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (power_gone(s)) {
        errno = EIO;
        return -1;
    }
    // A chmod acts on what a link names; an rmdir or a symlink on the name itself.
    const std::string logical = where_of(s, host, strcmp(op, "chmod") == 0).logical;
    const SlotCall how = strcmp(op, "symlink") == 0 ? kMakes : kByPath;
    return slot_refuses(s, logical, op, how) || card_refuses(s, logical, op) ? -1 : 0;
}

namespace {
// The bytes a run of `program` counts: a program that writes a card's tables (a format) counts
// what it writes there; the others (network set-up, module loads) write no card.
uint64_t program_run_bytes(const char* program) {
    if (!program) return 0;
    const char* name = strrchr(program, '/');
    name = name ? name + 1 : program;
    return strcmp(name, "mkdosfs") == 0 ? (uint64_t)kCardProgramRunBytes : 0;
}
}  // namespace

int sim_fault_program_run(const char* program) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (power_gone(s)) {
        errno = EIO;
        return -1;
    }
    const uint64_t weight = program_run_bytes(program);
    s.writes++;
    if (s.board) {
        const uint64_t n = s.board->writes.fetch_add(1) + 1;
        const uint64_t before = s.board->bytes.fetch_add(weight);
        // A cut counted in bytes whose point lies within the run's bytes falls in the run, as one
        // would fall inside a write.
        const bool bytes_due =
            weight > 0 && s.board->cut_bytes >= 0 && before + weight > (uint64_t)s.board->cut_bytes;
        if (((s.board->cut_at && n >= s.board->cut_at) || bytes_due) && cut_may_fall_here(s)) {
            // The other programs of the board stop now; this one runs the program in its cut
            // mode first, unless the power went in another program first.
            if (!claim_cut(s, "run")) {
                stop_program_if_armed(s);
                errno = EIO;
                return -1;
            }
            s.run_cut = true;
            return 1;
        }
        return 0;
    }
    bool cut = s.cut_at && s.writes >= s.cut_at;
    if (weight > 0 && s.cut_bytes_left >= 0) {
        cut = cut || (uint64_t)s.cut_bytes_left < weight;
        s.cut_bytes_left -= (int64_t)std::min<uint64_t>(weight, (uint64_t)s.cut_bytes_left);
    }
    if (cut) {
        s.cut = true;
        s.run_cut = true;
        return 1;
    }
    return 0;
}

void sim_fault_program_cut_done() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    stop_program_if_armed(s);
}

void sim_fault_slot_state(int slot, int slot_state, bool arm) {
    if (slot < 0 || slot >= kSimSlots) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    slot_changed_locked(s, slot, slot_state, arm);
}

bool sim_fault_device_write() {
    if (!sim_fault_active()) return true;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return take_write(s);
}
