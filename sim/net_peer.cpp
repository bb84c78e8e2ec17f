// Test network program: stands where net_zlx, net_tramo and net_zlx4 stand (the simulated
// board links those names to this program). It binds message endpoint 1 and the receiving end
// of the media queue, writes every message and media item it receives to a log file, and
// sends the messages of a script at given times. It frames and reads the bytes itself, from the
// link's description, so that a mistake in the recorder's own framing cannot hide. It ends on
// SIGTERM (see on_sigterm) and by itself once the process that started it is gone.
//
// Files (host paths; DR_ROOT must be set):
//   script  $DR_NETPEER_SCRIPT, else $DR_ROOT/sim/net_peer.script
//   log     $DR_NETPEER_LOG, else $DR_ROOT/sim/net_peer.log (appended, one line per event)
//
// Script lines ('#' starts a comment; times in seconds after start, fractions allowed):
//   at T log CODE                 system log code (id 4)
//   at T config VEH DRV PATH RB   configuration update (id 5); "-" for an absent text
//   at T alarm MASK DURATION      alarm output (id 7)
//   at T fw PATH                  firmware upgrade (id 8)
//   at T reboot                   remote reboot (id 14)
//   at T calibration V            remote calibration (id 15)
//   at T format V                 remote media format (id 16)
//   at T text ID TEXT...          any text message (17 IMEI, 18 MEID, 19 temperature, 20 id, 25 modem)
//   at T status HEX64             network status word (id 21)
//   at T wav INDEX                server notification sound (id 24)
//   at T shutdown_mode V          fast shutdown support (id 26)
//   at T sigusr2                  tells the recorder (the parent) it is done with the cards
//   at T exit STATUS              ends the program
//   on_sigterm SECONDS | ignore   answer SIGTERM that much later (default 0), or never
// Actions run in the order of their times (lines of one time in file order). A message the
// recorder cannot take yet (not bound, queue full) is tried again for 30 s, and every action after
// it waits, so nothing reaches the recorder out of that order.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"

namespace {

constexpr unsigned long KV_SET_ID = 0xC0044400UL;
constexpr unsigned long MQ_OPEN_STREAM = 0xC1084400UL;
constexpr unsigned long MQ_CLOSE_STREAM = 0x4401UL;
constexpr unsigned long MQ_GET = 0xC1084404UL;
constexpr unsigned long MQ_RELEASE = 0x4405UL;
constexpr uint32_t OWN_MASK = 2;       // endpoint 1
constexpr uint32_t RECORDER_MASK = 1;  // endpoint 0

FILE* g_log = nullptr;
int g_sig_pipe[2] = {-1, -1};

const char* msg_name(uint32_t id) {
    static const char* const names[] = {
        "?",
        "ipc_new_sensor",
        "ipc_new_image",
        "ipc_new_drv",
        "ipc_system_log",
        "ipc_update_config",
        "ipc_new_event",
        "ipc_alarm_out_control",
        "ipc_fw_upgrade",
        "ipc_new_drv_file",
        "ipc_new_event_file",
        "ipc_changed_config",
        "ipc_net_event_notify",
        "ipc_net_event_file",
        "ipc_remote_reboot",
        "ipc_remote_calibration",
        "ipc_remote_media_format",
        "ipc_current_imei",
        "ipc_current_meid",
        "ipc_current_temperature",
        "ipc_current_id",
        "ipc_current_status",
        "ipc_command_snapshot",
        "ipc_new_first_mdt_time",
        "ipc_server_noti_wav",
        "ipc_modem_info",
        "ipc_shutdown_mode",
    };
    return id < sizeof(names) / sizeof(names[0]) ? names[id] : "?";
}

void peer_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void peer_log(const char* fmt, ...) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char line[2048];
    int n =
        snprintf(line, sizeof(line), "%ld.%03ld [%d] ", (long)ts.tv_sec, ts.tv_nsec / 1000000, (int)getpid());
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, sizeof(line) - n, fmt, ap);
    va_end(ap);
    fprintf(g_log ? g_log : stderr, "%s\n", line);
    if (g_log) fflush(g_log);
}

uint32_t rd32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
void wr32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char h[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(h, sizeof(h), "%02x", p[i]);
        s += h;
    }
    return s;
}
std::string printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && p[i]; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
    return s;
}
double now_s(const struct timespec& t0) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (t.tv_sec - t0.tv_sec) + (t.tv_nsec - t0.tv_nsec) / 1e9;
}

struct Action {
    double at = 0;
    std::vector<std::string> words;  // verb first
    bool done = false;
    double give_up = 0;  // sends retried until then while the recorder is not bound yet
};

void on_signal(int sig) {
    // The main loop reads poll's errno after an interruption: a failed write must not change it.
    const int saved = errno;
    unsigned char c = static_cast<unsigned char>(sig);
    ssize_t r = write(g_sig_pipe[1], &c, 1);
    (void)r;
    errno = saved;
}

// Body data of one scripted message; false for a verb that is not a message.
bool build_message(const std::vector<std::string>& w, uint32_t* id, std::vector<uint8_t>* data) {
    const std::string& v = w[0];
    auto num = [&](size_t i) -> uint32_t {
        return i < w.size() ? (uint32_t)strtoul(w[i].c_str(), nullptr, 0) : 0;
    };
    auto add_text = [&](const std::string& t) {
        data->insert(data->end(), t.begin(), t.end());
        data->push_back(0);
    };
    if (v == "log") {
        *id = 4;
        wr32(*data, num(1));
        wr32(*data, 0);
    } else if (v == "config") {
        *id = 5;
        data->assign(400, 0);
        auto put = [&](int flag_off, int text_off, size_t i) {
            if (i >= w.size() || w[i] == "-") return;
            (*data)[flag_off] = 1;
            memcpy(data->data() + text_off, w[i].c_str(), std::min<size_t>(w[i].size(), 127));
        };
        put(0, 16, 1);
        put(4, 144, 2);
        put(8, 272, 3);
        uint32_t rb = num(4);
        memcpy(data->data() + 12, &rb, 4);
    } else if (v == "alarm") {
        *id = 7;
        wr32(*data, num(1));
        wr32(*data, num(2));
    } else if (v == "fw") {
        *id = 8;
        add_text(w.size() > 1 ? w[1] : "");
    } else if (v == "reboot") {
        *id = 14;
    } else if (v == "calibration") {
        *id = 15;
        wr32(*data, num(1));
    } else if (v == "format") {
        *id = 16;
        wr32(*data, num(1));
    } else if (v == "text") {
        *id = num(1);
        std::string t;
        for (size_t i = 2; i < w.size(); ++i) t += (i > 2 ? " " : "") + w[i];
        add_text(t);
    } else if (v == "status") {
        *id = 21;
        uint64_t s = w.size() > 1 ? strtoull(w[1].c_str(), nullptr, 16) : 0;
        wr32(*data, (uint32_t)s);
        wr32(*data, (uint32_t)(s >> 32));
    } else if (v == "wav") {
        *id = 24;
        wr32(*data, num(1));
    } else if (v == "shutdown_mode") {
        *id = 26;
        wr32(*data, num(1));
    } else {
        return false;
    }
    return true;
}

// One frame to the recorder: 0 sent, 1 try again later, -1 failed.
int send_message(int kv, uint32_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f;
    wr32(f, OWN_MASK);
    wr32(f, RECORDER_MASK);
    wr32(f, 0);
    wr32(f, 8 + data.size());
    wr32(f, id);
    wr32(f, 0);
    f.insert(f.end(), data.begin(), data.end());
    ssize_t n = bsp_write(kv, f.data(), f.size());
    // Not bound yet, or its queue is full until the recorder's next drain: try again later.
    if (n < 0 && (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN)) return 1;
    peer_log("TX id=%u name=%s body=%zu result=%zd%s%s", id, msg_name(id), 8 + data.size(), n,
             n < 0 ? " error=" : "", n < 0 ? strerror(errno) : "");
    return n == (ssize_t)f.size() ? 0 : -1;
}

void log_frame(const uint8_t* f, ssize_t n) {
    if (n < 24) {
        peer_log("RX-BAD short frame of %zd bytes", n);
        return;
    }
    uint32_t src = rd32(f), dst = rd32(f + 4), len = rd32(f + 12), id = rd32(f + 16), seq = rd32(f + 20);
    if (src != RECORDER_MASK || !(dst & OWN_MASK) || 16 + len != (uint32_t)n) {
        peer_log("RX-BAD src=%u dst=%u body=%u read=%zd", src, dst, len, n);
        return;
    }
    const uint8_t* d = f + 24;
    size_t dl = len - 8;
    std::string detail;
    char b[256];
    switch (id) {
        case 3:
            if (dl >= 8)
                snprintf(b, sizeof(b), " engine_on=%u struct=%08x", rd32(d), rd32(d + 4)), detail = b;
            break;
        case 6:
            if (dl >= 12)
                snprintf(b, sizeof(b), " time=%u flags=%08x%08x", rd32(d), rd32(d + 8), rd32(d + 4)),
                    detail = b;
            break;
        case 9:
        case 10:
            detail = " path=" + printable(d, dl);
            break;
        case 11:
        case 23:
            if (dl >= 4) snprintf(b, sizeof(b), " time=%u", rd32(d)), detail = b;
            break;
        case 12:
            // The merged event notification: event bits twice, the first event's second, its
            // milliseconds, a GPS record, then G values.
            if (dl >= 64)
                snprintf(b, sizeof(b), " info=%08x type=%08x time=%u msec=%u g=%d,%d,%d", rd32(d), rd32(d + 4),
                         rd32(d + 8), rd32(d + 12), (int16_t)(d[56] | d[57] << 8), (int16_t)(d[58] | d[59] << 8),
                         (int16_t)(d[60] | d[61] << 8)),
                    detail = b;
            break;
        case 13:
            if (dl >= 136) {
                snprintf(b, sizeof(b), " type=%08x time=%u", rd32(d + 128), rd32(d + 132));
                detail = " path=" + printable(d, 128) + b;
            }
            break;
        default:
            break;
    }
    peer_log("RX id=%u name=%s seq=%u body=%u%s data=%s", id, msg_name(id), seq, len, detail.c_str(),
             hex(d, dl < 48 ? dl : 48).c_str());
}

void drain_media(int mq) {
    for (;;) {
        uint8_t item[264];
        memset(item, 0, sizeof(item));
        if (bsp_ioctl(mq, MQ_GET, item) != 0) return;
        uint32_t len = rd32(item);
        const uint8_t* h = item + 8;
        void* p = bsp_mmap(nullptr, len, PROT_READ, MAP_SHARED, mq, 0);
        std::string head = "-";
        if (p != MAP_FAILED) {
            head = hex(static_cast<uint8_t*>(p), len < 16 ? len : 16);
            bsp_munmap(p, len);
        }
        uint32_t id = h[8] == 1 ? 2 : 1;
        peer_log("MQ id=%u name=%s magic=%08x media=%u len=%u data=%s", id, msg_name(id), rd32(h), h[8], len,
                 head.c_str());
        bsp_ioctl(mq, MQ_RELEASE, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    const char* root = getenv("DR_ROOT");
    if (!root || !*root) {
        fprintf(stderr, "net_peer: DR_ROOT is not set\n");
        return 2;
    }
    const char* name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    std::string sim_dir = std::string(root) + "/sim";
    const char* log_env = getenv("DR_NETPEER_LOG");
    std::string log_path = log_env ? log_env : sim_dir + "/net_peer.log";
    g_log = fopen(log_path.c_str(), "ae");
    const char* script_env = getenv("DR_NETPEER_SCRIPT");
    std::string script_path = script_env ? script_env : sim_dir + "/net_peer.script";

    std::vector<Action> actions;
    double term_delay = 0;
    bool term_ignore = false;
    if (FILE* s = fopen(script_path.c_str(), "re")) {
        char line[512];
        while (fgets(line, sizeof(line), s)) {
            if (char* c = strchr(line, '#')) *c = 0;
            std::istringstream in(line);
            std::vector<std::string> w;
            for (std::string t; in >> t;) w.push_back(t);
            if (w.empty()) continue;
            if (w[0] == "on_sigterm" && w.size() > 1) {
                if (w[1] == "ignore")
                    term_ignore = true;
                else
                    term_delay = atof(w[1].c_str());
            } else if (w[0] == "at" && w.size() > 2) {
                Action a;
                a.at = atof(w[1].c_str());
                a.words.assign(w.begin() + 2, w.end());
                actions.push_back(a);
            } else {
                peer_log("SCRIPT-BAD %s", w[0].c_str());
            }
        }
        fclose(s);
    }
    // By time, not by line: two actions that fall due in one pass (a late pass on a busy host)
    // or wait behind a message not taken yet must still go in the order of their times.
    std::stable_sort(actions.begin(), actions.end(),
                     [](const Action& x, const Action& y) { return x.at < y.at; });

    if (pipe2(g_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    peer_log("START name=%s ppid=%d", name, (int)getppid());
    int kv = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
    if (kv < 0 || bsp_ioctl(kv, KV_SET_ID, reinterpret_cast<void*>(static_cast<intptr_t>(1))) != 0) {
        peer_log("KV-FAIL %s", strerror(errno));
        return 1;
    }
    peer_log("KV endpoint=1 bound");
    int mq = bsp_open("/dev/multitarget_queue", O_RDWR | O_CLOEXEC);
    if (mq >= 0) {
        uint8_t s[264] = {};
        memcpy(s, "IPC_MEDIA", 9);
        memcpy(s + 128, "NET_XXX", 7);
        s[256] = 2;    // receiver
        s[260] = 100;  // depth
        if (bsp_ioctl(mq, MQ_OPEN_STREAM, s) != 0) {
            peer_log("MQ-FAIL stream %s", strerror(errno));
            bsp_close(mq);
            mq = -1;
        } else {
            peer_log("MQ receiver open depth=100");
        }
    } else {
        peer_log("MQ-FAIL open %s", strerror(errno));
    }

    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // The recorder (or a test) that started this program: when it is gone, so is this program,
    // rather than being left behind after a crash.
    const pid_t parent = getppid();
    double term_at = -1;
    int exit_status = 0;
    for (;;) {
        double now = now_s(t0);
        for (Action& a : actions) {
            if (a.done || now < a.at) continue;
            const std::vector<std::string>& w = a.words;
            uint32_t id = 0;
            std::vector<uint8_t> data;
            if (build_message(w, &id, &data)) {
                int r = send_message(kv, id, data);
                if (r == 1) {
                    if (a.give_up == 0) a.give_up = now + 30;
                    // The actions after it wait too: a later message sent first would reach the
                    // recorder out of the script's order once it binds between two sends.
                    if (now < a.give_up) break;
                    peer_log("TX-LOST id=%u name=%s (recorder endpoint not bound or full)", id, msg_name(id));
                }
            } else if (w[0] == "sigusr2") {
                pid_t target = getppid();
                if (const char* p = getenv("DR_NETPEER_SIGNAL_PID")) target = atoi(p);
                int r = kill(target, SIGUSR2);
                peer_log("SIGUSR2 to=%d result=%d", (int)target, r);
            } else if (w[0] == "exit") {
                exit_status = w.size() > 1 ? atoi(w[1].c_str()) : 0;
                peer_log("EXIT status=%d (scripted)", exit_status);
                return exit_status;
            } else {
                peer_log("SCRIPT-BAD %s", w[0].c_str());
            }
            a.done = true;
        }
        if (getppid() != parent) {
            peer_log("EXIT status=0 (the recorder is gone)");
            return 0;
        }
        if (term_at >= 0 && now >= term_at) {
            peer_log("EXIT status=0 (SIGTERM)");
            if (mq >= 0) {
                bsp_ioctl(mq, MQ_CLOSE_STREAM, nullptr);
                bsp_close(mq);
            }
            bsp_close(kv);
            return 0;
        }
        struct pollfd p[3] = {{kv, POLLIN, 0}, {g_sig_pipe[0], POLLIN, 0}, {mq, POLLIN, 0}};
        int r = bsp_poll(p, mq >= 0 ? 3 : 2, 100);
        if (r < 0 && errno != EINTR) {
            peer_log("POLL-FAIL %s", strerror(errno));
            return 1;
        }
        if (r <= 0) continue;
        if (p[0].revents & POLLIN) {
            uint8_t frame[4096];
            ssize_t n = bsp_read(kv, frame, sizeof(frame));
            if (n > 0) log_frame(frame, n);
        }
        if (mq >= 0 && (p[2].revents & POLLIN)) drain_media(mq);
        if (p[1].revents & POLLIN) {
            unsigned char sig;
            while (read(g_sig_pipe[0], &sig, 1) == 1) {
                peer_log("SIGNAL %s", sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : "?");
                if (!term_ignore && term_at < 0) term_at = now_s(t0) + term_delay;
            }
        }
    }
}
