#include "sim_isdio.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "board.h"
#include "sim_card.h"

namespace {
// The driver's records and request numbers ('L', 0-3) as the card's driver defines them.
struct rw_rec {
    uint32_t address;
    uint32_t length;
    uint8_t data[512];
};
static_assert(sizeof(rw_rec) == 520, "read/write record is 520 bytes");
constexpr unsigned long kSupport = 0x4C00;
constexpr unsigned long kRead = 0xC2084C01;
constexpr unsigned long kWrite = 0xC2084C02;
constexpr unsigned long kGetCid = 0xC0184C03;

constexpr uint32_t kSpace = 0x1200;  // command area, status block, 512 bytes of shared memory
constexpr uint32_t kShared = 0x1000;

std::mutex g_mutex;
struct Card {
    int present = 1;
    int support = 1;
    uint8_t mac[6] = {0x00, 0x19, 0x3c, 0x5a, 0x7e, 0x91};
    int processing_reads = 0;
    int processing_left = 0;
    int pending_ap = -1;  // AP state that the command in progress brings, -1 none
    int ignore_establish = 0;
    int fail_reads = 0;
    int fail_writes = 0;
    int ap = 0;
    int opens = 0;
    int open_now = 0;
    std::vector<std::vector<uint8_t>> commands;
    std::string ssid, key;
    int security = -1;
    uint8_t mem[kSpace] = {};
    // entry 1 of the command response status
    uint16_t resp_id = 0;
    uint32_t resp_seq = 0;
    uint8_t resp_status = 0;
    int resp_registered = 0;
    // Whole-program runs: the control file's last line applied, when it was last looked at, and
    // the phone's writes waiting for the access point (the phone reaches the card only over it).
    long control_seq = 0;
    bool control_started = false;  // the lines there at the first look are an earlier boot's
    std::chrono::steady_clock::time_point control_look{};
    std::deque<std::pair<int, uint8_t>> phone_pending;
    int phone_unread = -1;  // the offset the phone wrote last, until the recorder read it
    bool phone_holds = false;  // the card is handed over (its status byte says so)
};
Card g_card;

// The recorder hands the card over by its status byte (shared memory byte 1: '2' the phone
// writes, '3' it reads) and takes it back by another value: the board layer refuses the card's
// writes while the phone holds it. This card sits in slot 0.
constexpr int kStatusByte = 1;
void follow_hold_locked() {
    const uint8_t status = g_card.mem[kShared + kStatusByte];
    const bool holds = status == '2' || status == '3';
    if (holds == g_card.phone_holds) return;
    g_card.phone_holds = holds;
    sim_card_set_phone_hold(0, holds);
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// Fills the status block from the card's state (called before each read of it).
void refresh_status_locked() {
    uint8_t* s = g_card.mem;
    memset(s + 0x0400, 0, 0x200);
    if (g_card.processing_left > 0) {
        g_card.processing_left--;
        if (g_card.processing_left == 0) {
            if (g_card.pending_ap >= 0) g_card.ap = g_card.pending_ap;
            g_card.pending_ap = -1;
            g_card.resp_status = 3;
        }
    }
    s[0x0440] = g_card.resp_registered ? 1 : 0;
    s[0x0442] = (uint8_t)g_card.resp_id;
    s[0x0443] = (uint8_t)(g_card.resp_id >> 8);
    for (int i = 0; i < 4; ++i) s[0x0444 + i] = (uint8_t)(g_card.resp_seq >> (8 * i));
    s[0x0448] = (g_card.processing_left > 0) ? 1 : g_card.resp_status;
    // An access point that is up: AP bit, infrastructure, and a channel.
    s[0x0506] = g_card.ap ? 0x10 | 0x20 : 0;
    if (g_card.ap) {
        size_t n = g_card.ssid.size() < 32 ? g_card.ssid.size() : 32;
        memcpy(s + 0x0508, g_card.ssid.data(), n);
        s[0x0528] = (uint8_t)(g_card.security < 0 ? 0 : g_card.security);
        s[0x052A] = 6;
    }
    memcpy(s + 0x0530, g_card.mac, 6);
}

// One text argument at p (length, bytes, zero fill to 4); false when it runs past end.
bool take_text(const uint8_t*& p, const uint8_t* end, std::string* out) {
    if (end - p < 4) return false;
    uint32_t n = le32(p);
    size_t padded = 4 + ((n + 3) / 4) * 4;
    if ((size_t)(end - p) < padded) return false;
    out->assign((const char*)p + 4, n);
    p += padded;
    return true;
}

// A command write at 0x0000: header, command information header, arguments.
void take_command_locked(const uint8_t* d, uint32_t len) {
    g_card.commands.emplace_back(d, d + len);
    if (len < 24 || d[0] != 1 || d[1] != 1 || le32(d + 4) != len) {
        // The card answers a malformed write with a rejected status.
        g_card.resp_registered = 1;
        g_card.resp_status = 2;
        return;
    }
    uint16_t id = le16(d + 14);
    uint32_t seq = le32(d + 16);
    uint16_t argc = le16(d + 20);
    g_card.resp_registered = 1;
    g_card.resp_id = id;
    g_card.resp_seq = seq;
    const uint8_t* p = d + 24;
    const uint8_t* end = d + len;
    int next_ap = -1;
    if (id == 3 && argc == 3) {
        std::string ssid, key;
        if (!take_text(p, end, &ssid) || !take_text(p, end, &key) || end - p != 8 || le32(p) != 1) {
            g_card.resp_status = 2;
            return;
        }
        g_card.ssid = ssid;
        g_card.key = key;
        g_card.security = p[4];
        next_ap = g_card.ignore_establish ? g_card.ap : 1;
    } else if (id == 7 && argc == 0 && len == 24) {
        next_ap = 0;
    } else {
        g_card.resp_status = 2;
        return;
    }
    if (g_card.processing_reads > 0) {
        g_card.processing_left = g_card.processing_reads + 1;  // the next refresh counts one down
        g_card.pending_ap = next_ap;
        g_card.resp_status = 1;
    } else {
        g_card.ap = next_ap;
        g_card.resp_status = 3;
    }
}

// What a run's control file DR_ROOT/sim/isdio.ctl asks (board-sim's "isdio" step): lines
// "SEQ phone OFFSET BYTE" (the phone writes the shared memory once it reaches the access point),
// "SEQ fail N" (the next N register reads and N writes fail). Lines up to the last applied
// sequence number are skipped, as are those there at the first look (an earlier boot's: the
// card starts afresh with each boot); it is looked at no more than ten times a second. What was done
// goes to DR_ROOT/sim/isdio.log.
void note_locked(const char* text) {
    FILE* f = fopen(board_path("/sim/isdio.log").c_str(), "a");
    if (!f) return;
    fprintf(f, "%s\n", text);
    fclose(f);
}

void follow_control_locked() {
    const auto now = std::chrono::steady_clock::now();
    if (now - g_card.control_look >= std::chrono::milliseconds(100)) {
        g_card.control_look = now;
        if (FILE* f = fopen(board_path("/sim/isdio.ctl").c_str(), "r")) {
            char line[128];
            while (fgets(line, sizeof line, f)) {
                long seq = 0, a = 0, b = 0;
                char verb[16] = "";
                int n = sscanf(line, "%ld %15s %ld %ld", &seq, verb, &a, &b);
                if (n < 3 || seq <= g_card.control_seq) continue;
                g_card.control_seq = seq;
                if (!g_card.control_started) continue;  // an earlier boot's
                if (strcmp(verb, "phone") == 0 && n == 4 && a >= 0 && a < 512) {
                    g_card.phone_pending.emplace_back((int)a, (uint8_t)b);
                } else if (strcmp(verb, "fail") == 0) {
                    g_card.fail_reads = g_card.fail_writes = (int)a;
                    char text[64];
                    snprintf(text, sizeof text, "the next %ld reads and writes fail", a);
                    note_locked(text);
                }
            }
            fclose(f);
        }
        g_card.control_started = true;
    }
    // One request at a time, as a phone waits for the card's answer: the next one only once the
    // recorder has read the last.
    if (g_card.ap && g_card.phone_unread < 0 && !g_card.phone_pending.empty()) {
        const auto w = g_card.phone_pending.front();
        g_card.phone_pending.pop_front();
        g_card.mem[kShared + w.first] = w.second;
        g_card.phone_unread = w.first;
        char text[64];
        snprintf(text, sizeof text, "the phone wrote %d at %d", w.second, w.first);
        note_locked(text);
    }
}

class CSimIsdio : public CBspDevice {
public:
    explicit CSimIsdio(int fd) { m_fd = fd; }
    void Close() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_card.open_now--;
    }
    int Ioctl(unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        follow_control_locked();
        if (request == kSupport) return g_card.support;
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (request == kGetCid) {
            uint8_t cid[24] = {};
            cid[0] = 0x03;
            memcpy(cid + 4, "SDWLAN", 7);
            memcpy(arg, cid, sizeof cid);
            return 0;
        }
        if (request != kRead && request != kWrite) {
            errno = ENOTTY;
            return -1;
        }
        rw_rec* r = static_cast<rw_rec*>(arg);
        if (r->length > 512 || r->address >= kSpace || r->length > kSpace - r->address) {
            errno = EINVAL;
            return -EINVAL;
        }
        if (request == kRead) {
            if (g_card.fail_reads > 0) {
                g_card.fail_reads--;
                errno = EIO;
                return -EIO;
            }
            if (r->address < 0x0600 && r->address + r->length > 0x0400) refresh_status_locked();
            if (g_card.phone_unread >= 0 && r->address <= kShared + g_card.phone_unread &&
                r->address + r->length > kShared + g_card.phone_unread)
                g_card.phone_unread = -1;
            memcpy(r->data, g_card.mem + r->address, r->length);
            return 0;
        }
        if (g_card.fail_writes > 0) {
            g_card.fail_writes--;
            errno = EIO;
            return -EIO;
        }
        if (r->address == 0) {
            take_command_locked(r->data, r->length);
            return 0;
        }
        if (r->address >= kShared) {
            memcpy(g_card.mem + r->address, r->data, r->length);
            follow_hold_locked();
            return 0;
        }
        errno = EACCES;  // the status block is read-only
        return -EACCES;
    }
};
}  // namespace

void sim_isdio_register() {
    bsp_register_device("/dev/isdio0", [](const char*, int) -> std::unique_ptr<CBspDevice> {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!g_card.present) {
                errno = ENODEV;
                return nullptr;
            }
        }
        int fd = eventfd(0, EFD_CLOEXEC);
        if (fd < 0) return nullptr;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_card.opens++;
        g_card.open_now++;
        return std::unique_ptr<CBspDevice>(new CSimIsdio(fd));
    });
}

void sim_isdio_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    int open_now = g_card.open_now;
    const bool held = g_card.phone_holds;
    g_card = Card();
    g_card.open_now = open_now;
    g_card.phone_holds = held;
    follow_hold_locked();
}
void sim_isdio_set_present(int on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_card.present = on;
}
void sim_isdio_set_support(int word) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_card.support = word;
}
void sim_isdio_set_mac(const uint8_t mac[6]) {
    std::lock_guard<std::mutex> lock(g_mutex);
    memcpy(g_card.mac, mac, 6);
}
void sim_isdio_set_processing_reads(int n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_card.processing_reads = n;
}
void sim_isdio_ignore_establish(int on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_card.ignore_establish = on;
}
void sim_isdio_fail_reads(int n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_card.fail_reads = n;
}
void sim_isdio_fail_writes(int n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_card.fail_writes = n;
}
void sim_isdio_set_ap(int on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_card.ap = on ? 1 : 0;
}
int sim_isdio_ap_on() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_card.ap;
}
std::vector<std::vector<uint8_t>> sim_isdio_commands() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_card.commands;
}
std::string sim_isdio_last_ssid() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_card.ssid;
}
std::string sim_isdio_last_key() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_card.key;
}
int sim_isdio_last_security() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_card.security;
}
int sim_isdio_opens() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_card.opens;
}
int sim_isdio_open_now() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_card.open_now;
}
uint8_t sim_isdio_shared(int offset) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (offset < 0 || offset >= 512) return 0;
    return g_card.mem[kShared + offset];
}
void sim_isdio_set_shared(int offset, uint8_t value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (offset >= 0 && offset < 512) g_card.mem[kShared + offset] = value;
    follow_hold_locked();
}
int sim_isdio_phone_read(int offset) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_card.ap || offset < 0 || offset >= 512) return -1;
    return g_card.mem[kShared + offset];
}
int sim_isdio_phone_write(int offset, uint8_t value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_card.ap || offset < 0 || offset >= 512) return -1;
    g_card.mem[kShared + offset] = value;
    return 0;
}
