#include "net_restart.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "net_process.h"
#include "net_service.h"

namespace {
enum { IDLE, ASKED, STOPPING, KILLED, MOVING };
std::atomic<bool> g_asked{false};
int g_state = IDLE;  // the main loop's alone
long long g_since = 0;
bool g_kill_late_logged = false;
int g_from_card = -1;  // the primary card the stopped program worked on
int g_end_status = 0;  // how it ended, logged once it is started again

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
// What one restart moves at most (a fleet client keeps about 100 MB, 250 files); the rest stays.
constexpr size_t kMoveMaxFiles = 600;
constexpr long long kMoveMaxBytes = 320LL << 20;

struct st_MOVE {
    std::string from, to;
};
std::vector<st_MOVE> g_moves;  // still to move, oldest name first
size_t g_next_move = 0;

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
void list_moves(int from, int to) {
    g_moves.clear();
    g_next_move = 0;
    size_t left = 0;
    long long bytes = 0;
    for (const st_WORK_FOLDER& f : kWorkFolders) {
        const std::string src = "/mnt/mmc" + std::to_string(from) + "/" + f.sub;
        const std::string dst = "/mnt/mmc" + std::to_string(to) + "/" + f.sub;
        std::vector<std::string> entries;
        if (!dir_exists(src.c_str()) || file_list_dir(src.c_str(), &entries) != 0) continue;
        std::sort(entries.begin(), entries.end());
        for (const std::string& path : entries) {
            const std::string name = path.substr(path.rfind('/') + 1);
            struct stat st;
            if (!work_name(f, name) || bsp_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (g_moves.size() >= kMoveMaxFiles || bytes + (long long)st.st_size > kMoveMaxBytes) {
                left++;
                continue;
            }
            bytes += (long long)st.st_size;
            g_moves.push_back({path, dst + "/" + name});
        }
    }
    if (!g_moves.empty())
        LOG_I("network program: moving %zu queued files (%lld bytes) from card %d to card %d\n",
              g_moves.size(), bytes, from, to);
    if (left) LOG_E("network program: %zu queued files past the move bound left on card %d\n", left, from);
}

// Copies one file to its new place through a temporary name and a rename that never replaces a
// file, then removes the old one. A name already on the new card is skipped; a file that cannot
// be read stays where it is.
void move_one(const st_MOVE& m) {
    if (file_exists(m.to.c_str())) {
        LOG_D("network program: %s already on the new card; left\n", m.to.c_str());
        return;
    }
    const std::string folder = m.to.substr(0, m.to.rfind('/'));
    if (!dir_exists(folder.c_str())) file_mkdirs(folder.c_str());
    const int in = bsp_open(m.from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        LOG_E("network program: %s cannot be read (%s); left on the old card\n", m.from.c_str(),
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
            LOG_D("network program: %s already on the new card; left\n", m.to.c_str());
            return;
        }
        ok = false;
        what = "rename";
    }
    if (!ok) {
        if (out >= 0) bsp_unlink(tmp.c_str());
        LOG_E("network program: %s not moved (%s: %s); left on the old card\n", m.from.c_str(), what,
              strerror(err));
        return;
    }
    // The copy is whole on the new card: only now does the old one go.
    if (file_unlink(m.from.c_str()) != 0)
        LOG_E("network program: %s copied, but not removed from the old card\n", m.from.c_str());
}

// The stop waits while the program's work must not be cut or the cards are not there to start on
// (the hand-over's record-off request, a forced unmount). A slot's own taken-off mark is no hold:
// a failed mount back keeps it for good.
bool held() {
    CGlobalStatus* st = GetGlobalStatus();
    return st->GetACCStatus() != 1 || st->GetRecordOffRequest() != 0 || st->GetForceUnmount() != 0;
}

void relaunch(int status) {
    g_state = IDLE;
    LOG_I("network program: stopped for the restart (status 0x%x)\n", status);
    if (GetGlobalStatus()->GetForceUnmount() != 0) {
        LOG_D_RED("Network Process re-launch reject by force SD umount function.");
        return;
    }
    const int type = GetGlobalRegister()->net_service_type;
    // The cards freed by the old program say nothing about the new one.
    net_process_complete_sd_access = 0;
    pid_t pid = net_process_launch(type);
    pid_network = pid > 0 ? pid : 0;
    if (pid <= 0)
        LOG_E("network program: fork for the restart failed\n");
    else
        LOG_I("network program: started again on card %d, pid %d\n", GetGlobalSystem()->GetSD_P1_idx(),
              (int)pid);
}
}  // namespace

void net_restart_request() {
    g_asked = true;
}

int net_restart_step(long long now_ms) {
    if (g_state == IDLE && g_asked.exchange(false)) g_state = ASKED;
    if (g_state == IDLE) return 0;
    if (g_state == ASKED) {
        if (GetGlobalRegister()->net_service_type <= 0 || pid_network.load() <= 0) {
            g_state = IDLE;
            return 0;
        }
        if (held()) return 0;
        // The card the running program was started on, as its settings file names it.
        g_from_card = GetPrivateProfileInt("SYSTEM_INFO", "SD_P1_INDEX", -1, NET_CONFIG_PATH);
        make_net_config();
        LOG_I("network program: primary card now %d; restarting it\n", GetGlobalSystem()->GetSD_P1_idx());
        net_process_signal_network(SIGTERM);
        g_state = STOPPING;
        g_since = now_ms;
        return 1;
    }
    if (g_state == MOVING) {
        // One file a pass: the main loop is not held for the whole queue. A forced unmount takes
        // the cards: what is left stays on the old card.
        if (g_next_move < g_moves.size() && GetGlobalStatus()->GetForceUnmount() == 0) {
            move_one(g_moves[g_next_move++]);
            if (g_next_move < g_moves.size()) return 1;
        }
        g_moves.clear();
        g_next_move = 0;
        relaunch(g_end_status);
        return 1;
    }
    int status = 0;
    if (net_process_reap_network(&status)) {
        // The program is gone: its queued work moves to the new primary card before it starts
        // there, or it would stay on the old card (left unused from now on) for good.
        const int to = GetGlobalSystem()->GetSD_P1_idx();
        if ((g_from_card == 0 || g_from_card == 1) && g_from_card != to && (to == 0 || to == 1) &&
            GetGlobalStatus()->GetForceUnmount() == 0)
            list_moves(g_from_card, to);
        g_from_card = -1;
        if (!g_moves.empty()) {
            g_state = MOVING;
            g_end_status = status;
            return 1;
        }
        relaunch(status);
        return 1;
    }
    if (g_state == STOPPING && now_ms - g_since >= kNetRestartStopMs) {
        LOG_E("network program: not ended %d ms after SIGTERM; killed\n", kNetRestartStopMs);
        net_process_signal_network(SIGKILL);
        g_state = KILLED;
        g_kill_late_logged = false;
    } else if (g_state == KILLED && !g_kill_late_logged &&
               now_ms - g_since >= kNetRestartStopMs + kNetRestartKillMs) {
        // Blocked in the kernel (on the failing card): reaped, without blocking, on later
        // passes and started again then.
        LOG_E("network program: not ended %d ms after SIGKILL; started again once it ends\n",
              kNetRestartKillMs);
        g_kill_late_logged = true;
    }
    return 1;
}

void net_restart_reset() {
    g_asked = false;
    g_state = IDLE;
    g_from_card = -1;
    g_moves.clear();
    g_next_move = 0;
}
