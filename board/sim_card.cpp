#include "sim_card.h"
#include "sim_fault.h"
#include "sim_fault_hooks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "board.h"

namespace {
constexpr unsigned long kVfatReaddirUsage = 0x82187203UL;  // the board kernel's folder usage
constexpr long kMsdosMagic = 0x4d44;

std::mutex g_mutex;  // one writer of the simulated tables at a time

std::string slot_path(const char* fmt, int slot) {
    char buf[64];
    snprintf(buf, sizeof buf, fmt, slot);
    return buf;
}
std::string host(const std::string& logical) { return board_path(logical); }

std::string read_text(const std::string& logical) {
    std::string out;
    FILE* f = fopen(host(logical).c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}
void make_parents(const std::string& hostpath) {
    for (size_t i = 1; i < hostpath.size(); i++) {
        if (hostpath[i] == '/') mkdir(hostpath.substr(0, i).c_str(), 0755);
    }
}
void write_text(const std::string& logical, const std::string& text) {
    std::string p = host(logical);
    if (p.empty()) return;
    make_parents(p);
    std::string tmp = p + ".sim-tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    rename(tmp.c_str(), p.c_str());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}
std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}
std::string field(const std::string& line, int n) {
    std::istringstream in(line);
    std::string w;
    for (int i = 0; i <= n; i++)
        if (!(in >> w)) return std::string();
    return w;
}

// ---- declared geometry and switches -------------------------------------------------------
struct Conf {
    uint64_t capacity_kb = 0;
    uint32_t cluster = 32768;
    std::string fstype = "vfat";
    int mount_fail = 0;
    int umount_busy = 0;
    std::string cid;
    bool found = false;
};
std::string conf_path(int slot) { return slot_path("/sim/card/mmc%d.conf", slot); }
Conf read_conf(int slot) {
    Conf c;
    std::string text = read_text(conf_path(slot));
    if (text.empty()) return c;
    c.found = true;
    for (const std::string& l : lines_of(text)) {
        std::string k = field(l, 0), v = field(l, 1);
        if (k == "capacity_kb") c.capacity_kb = strtoull(v.c_str(), nullptr, 10);
        else if (k == "cluster") c.cluster = (uint32_t)strtoul(v.c_str(), nullptr, 10);
        else if (k == "fstype" && !v.empty()) c.fstype = v;
        else if (k == "mount_fail") c.mount_fail = atoi(v.c_str());
        else if (k == "umount_busy") c.umount_busy = atoi(v.c_str());
        else if (k == "cid") c.cid = v;
    }
    if (c.cluster == 0) c.cluster = 512;
    return c;
}
void write_conf(int slot, const Conf& c) {
    std::ostringstream o;
    o << "capacity_kb " << c.capacity_kb << "\ncluster " << c.cluster << "\nfstype " << c.fstype
      << "\nmount_fail " << c.mount_fail << "\numount_busy " << c.umount_busy << "\n";
    if (!c.cid.empty()) o << "cid " << c.cid << "\n";
    write_text(conf_path(slot), o.str());
}

bool switch_on(const std::string& logical) {
    std::string t = read_text(logical);
    return !t.empty() && t[0] == '1';
}

// Slot of a mount point: exactly "/mnt/mmc0" or "/mnt/mmc1" (a trailing slash allowed).
int slot_of_mount_point(const char* target) {
    if (!target || strncmp(target, "/mnt/mmc", 8) != 0) return -1;
    char c = target[8];
    if (c != '0' && c != '1') return -1;
    if (target[9] != 0 && !(target[9] == '/' && target[10] == 0)) return -1;
    return c - '0';
}
// Slot of any logical path on a card: "/mnt/mmcN" or "/mnt/mmcN/...".
int slot_of_path(const char* logical) {
    if (!logical || strncmp(logical, "/mnt/mmc", 8) != 0) return -1;
    char c = logical[8];
    if (c != '0' && c != '1') return -1;
    if (logical[9] != 0 && logical[9] != '/') return -1;
    return c - '0';
}

// ---- the mount table ----------------------------------------------------------------------
const char* kMounts = "/proc/mounts";
int find_mount(const std::vector<std::string>& lines, const std::string& target) {
    for (size_t i = 0; i < lines.size(); i++)
        if (field(lines[i], 1) == target) return (int)i;
    return -1;
}
std::string options_of(unsigned long flags) {
    std::string o = (flags & MS_RDONLY) ? "ro" : "rw";
    if (flags & MS_SYNCHRONOUS) o += ",sync";
    if (flags & MS_NOEXEC) o += ",noexec";
    if (flags & MS_NOATIME) o += ",noatime";
    if (flags & MS_NODIRATIME) o += ",nodiratime";
    return o;
}

// ---- partitions and device links ------------------------------------------------------------
void set_device(int slot, bool on, uint64_t capacity_kb, const std::string& cid = std::string()) {
    std::string disk = slot_path("mmcblk%d", slot), part = disk + "p1";
    std::vector<std::string> keep;
    for (const std::string& l : lines_of(read_text("/proc/partitions"))) {
        std::string name = field(l, 3);
        if (name != disk && name != part) keep.push_back(l);
    }
    if (keep.empty()) keep = {"major minor  #blocks  name", ""};
    std::string by_path = slot_path("/dev/mmc/by-path/mmc%d", slot);
    std::string sys_block = "/sys/block/" + disk;
    unlink(host(by_path).c_str());
    unlink(host(by_path + "p").c_str());
    unlink(host(sys_block).c_str());
    if (on) {
        char buf[128];
        snprintf(buf, sizeof buf, " 179 %d %llu %s", slot * 8, (unsigned long long)capacity_kb, disk.c_str());
        keep.push_back(buf);
        snprintf(buf, sizeof buf, " 179 %d %llu %s", slot * 8 + 1,
                 (unsigned long long)(capacity_kb > 4096 ? capacity_kb - 4096 : capacity_kb), part.c_str());
        keep.push_back(buf);
        make_parents(host(by_path));
        symlink(("../../" + disk).c_str(), host(by_path).c_str());
        symlink(("../../" + part).c_str(), host(by_path + "p").c_str());
        // The disk's link names its host controller, as the board kernel's does.
        char sys_target[128];
        snprintf(sys_target, sizeof sys_target,
                 "../devices/platform/davinci_mmc.%d/mmc_host/mmc%d/mmc%d:0001/block/%s", slot, slot, slot,
                 disk.c_str());
        make_parents(host(sys_block));
        symlink(sys_target, host(sys_block).c_str());
        // The card's own folder holds its identity; the disk's folder links to it as "device".
        std::string card_dir = slot_path("/sys/devices/platform/davinci_mmc.%d/mmc_host/", slot) +
                               slot_path("mmc%d/", slot) + slot_path("mmc%d:0001", slot);
        std::string disk_dir = card_dir + "/block/" + disk;
        make_parents(host(disk_dir + "/device"));
        unlink(host(disk_dir + "/device").c_str());
        symlink(("../../../" + slot_path("mmc%d:0001", slot)).c_str(), host(disk_dir + "/device").c_str());
        if (cid.empty())
            unlink(host(card_dir + "/cid").c_str());
        else
            write_text(card_dir + "/cid", cid + "\n");
        // Sparse images stand for the block devices (formats and checks work on them).
        for (const std::string& node : {"/dev/" + disk, "/dev/" + part}) {
            std::string p = host(node);
            make_parents(p);
            int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                struct stat st;
                if (fstat(fd, &st) == 0 && st.st_size == 0 && ftruncate(fd, 64 << 20) != 0)
                    perror("sim card image");
                close(fd);
            }
        }
    } else {
        unlink(host("/dev/" + disk).c_str());
        unlink(host("/dev/" + part).c_str());
    }
    write_text("/proc/partitions", join(keep));
}

void set_mount(int slot, bool on, const std::string& fstype, const std::string& options) {
    std::vector<std::string> lines = lines_of(read_text(kMounts));
    std::string target = slot_path("/mnt/mmc%d", slot);
    int i = find_mount(lines, target);
    if (i >= 0) lines.erase(lines.begin() + i);
    if (on) lines.push_back(slot_path("/dev/mmcblk%dp1", slot) + " " + target + " " + fstype + " " + options + " 0 0");
    // The board's table always holds its root: one read empty is one being rewritten.
    if (find_mount(lines, "/") < 0) lines.insert(lines.begin(), "rootfs / rootfs rw 0 0");
    write_text(kMounts, join(lines));
}

// KiB that the folder's own entries occupy on the card (subfolders not counted), cluster-rounded.
uint64_t entries_usage(int dirfd, uint32_t cluster, bool count_dirs, uint64_t* dirs_clusters,
                       std::vector<int>* subdirs) {
    int dup_fd = dup(dirfd);
    if (dup_fd < 0) return 0;
    DIR* d = fdopendir(dup_fd);
    if (!d) {
        close(dup_fd);
        return 0;
    }
    rewinddir(d);
    uint64_t clusters = 0;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (count_dirs && dirs_clusters) (*dirs_clusters)++;
            if (subdirs) {
                int fd = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) subdirs->push_back(fd);
            }
        } else {
            clusters += ((uint64_t)st.st_size + cluster - 1) / cluster;
        }
    }
    closedir(d);
    return clusters;
}
// Clusters that a whole tree holds: files rounded up to clusters, one cluster per folder.
uint64_t tree_clusters(int dirfd, uint32_t cluster) {
    uint64_t dirs = 0;
    std::vector<int> subdirs;
    uint64_t c = entries_usage(dirfd, cluster, true, &dirs, &subdirs);
    for (int fd : subdirs) {
        c += tree_clusters(fd, cluster);
        close(fd);
    }
    return c + dirs;
}

bool one_component(const char* name) {
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The phone's hold on a slot's card: the pid of the program that handed it over and that
// process's start time, so that a hold ends with the boot that made it (the card's state is the
// boot's own), even when a later boot's program gets the same pid.
std::string phone_path(int slot) { return slot_path("/sim/card/mmc%d.phone", slot); }

// The start time of a live process (/proc/PID/stat's 22nd field), or "" when it is gone.
std::string start_time_of(long pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::string();
    buf[n] = 0;
    const char* p = strrchr(buf, ')');  // the name may hold spaces and parentheses
    if (!p) return std::string();
    std::istringstream in(p + 1);
    std::string field;
    for (int i = 3; i <= 22 && (in >> field); ++i)
        if (i == 22) return field;
    return std::string();
}

// The layer learns what the slot takes now (after the tables changed, outside their lock).
void tell_layer(int slot) { sim_fault_slot_state(slot, sim_card_slot_state_now(slot)); }
}  // namespace

int sim_card_slot_state_now(int slot) {
    if (board_root().empty()) return kSimSlotIn;  // no simulated slots without a root
    const std::string cd = read_text(slot_path("/proc/mmc%d_cd", slot));
    if (!cd.empty() && cd[0] == '0') return kSimSlotPulled;
    // A root with no mount table (a test's bare folders) mounts nothing and unmounts nothing; an
    // empty or unreadable one says nothing either (the board's root always has its own line).
    const std::string mounts = read_text(kMounts);
    if (!mounts.empty() && find_mount(lines_of(mounts), slot_path("/mnt/mmc%d", slot)) < 0) return kSimSlotUnmounted;
    std::istringstream marker(read_text(phone_path(slot)));
    long holder = 0;
    std::string started;
    if (marker >> holder >> started && holder > 0 && start_time_of(holder) == started) return kSimSlotPhone;
    return kSimSlotIn;
}

void sim_card_set_phone_hold(int slot, bool on) {
    if ((slot != 0 && slot != 1) || board_root().empty()) return;
    if (on)
        write_text(phone_path(slot), std::to_string((long)getpid()) + " " + start_time_of(getpid()) + "\n");
    else
        unlink(host(phone_path(slot)).c_str());
    tell_layer(slot);
}

// ---- test side ------------------------------------------------------------------------------
int sim_card_insert(int slot, const st_SIM_CARD& card) {
    if (slot != 0 && slot != 1) return -1;
    std::unique_lock<std::mutex> lock(g_mutex);
    std::string folder = host(slot_path("/mnt/mmc%d", slot));
    if (folder.empty()) return -1;
    make_parents(folder + "/");
    Conf c = read_conf(slot);
    c.capacity_kb = card.capacity_kb;
    c.cluster = card.cluster;
    c.fstype = card.fstype;
    c.cid = card.cid;
    write_conf(slot, c);
    write_text(slot_path("/proc/mmc%d_cd", slot), card.present ? "1\n" : "0\n");
    write_text(slot_path("/proc/mmc%d_ro", slot), card.write_protect ? "1\n" : "0\n");
    set_device(slot, card.present && card.device, card.capacity_kb, card.cid);
    std::string opts = card.read_only ? "ro" : "rw";
    if (card.sync) opts += ",sync";
    opts += ",relatime";
    set_mount(slot, card.present && card.mounted, card.fstype, opts);
    lock.unlock();
    tell_layer(slot);
    return 0;
}

void sim_card_remove(int slot) {
    if (slot != 0 && slot != 1) return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        write_text(slot_path("/proc/mmc%d_cd", slot), "0\n");
        set_device(slot, false, 0);
        set_mount(slot, false, "", "");
    }
    tell_layer(slot);
}

void sim_card_set_write_protect(int slot, bool on) {
    if (slot != 0 && slot != 1) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    write_text(slot_path("/proc/mmc%d_ro", slot), on ? "1\n" : "0\n");
}

void sim_card_device_appear(int slot) {
    if (slot != 0 && slot != 1) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    Conf c = read_conf(slot);
    set_device(slot, true, c.capacity_kb, c.cid);
}

void sim_card_set_mount_fail(int slot, int n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Conf c = read_conf(slot);
    c.mount_fail = n;
    write_conf(slot, c);
}

void sim_card_set_umount_busy(int slot, int n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Conf c = read_conf(slot);
    c.umount_busy = n;
    write_conf(slot, c);
}

int sim_card_mount_entry(int slot, std::string* options) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> lines = lines_of(read_text(kMounts));
    int i = find_mount(lines, slot_path("/mnt/mmc%d", slot));
    if (i < 0) return 0;
    if (options) *options = field(lines[i], 3);
    return 1;
}

int sim_card_insert_with_free(int slot, st_SIM_CARD card, uint64_t free_kb) {
    card.capacity_kb = 1ULL << 30;
    if (sim_card_insert(slot, card) != 0) return -1;
    struct statfs st;
    if (!sim_card_statfs(slot_path("/mnt/mmc%d", slot).c_str(), &st)) return -1;
    const uint64_t used_kb = ((uint64_t)st.f_blocks - st.f_bfree) * st.f_bsize / 1024;
    card.capacity_kb = used_kb + free_kb;
    return sim_card_insert(slot, card);
}

int sim_card_statfs(const char* logical, struct statfs* st) {
    int slot = slot_of_path(logical);
    if (slot < 0 || !st) return 0;
    Conf c = read_conf(slot);
    if (!c.found || !sim_card_mount_entry(slot)) return 0;
    int fd = open(host(slot_path("/mnt/mmc%d", slot)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t used = tree_clusters(fd, c.cluster);
    close(fd);
    uint64_t blocks = c.capacity_kb * 1024 / c.cluster;
    memset(st, 0, sizeof *st);
    st->f_type = kMsdosMagic;
    st->f_bsize = c.cluster;
    st->f_frsize = c.cluster;
    st->f_blocks = blocks;
    st->f_bfree = used < blocks ? blocks - used : 0;
    st->f_bavail = st->f_bfree;
    st->f_namelen = 1530;
    return 1;
}

// ---- layer side -----------------------------------------------------------------------------
#ifdef DR_BOARD_SIM
namespace {
int mount_locked(int slot, const char* source, const char* fstype, unsigned long flags);
}  // namespace
#endif

int bsp_mount(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data) {
#ifndef DR_BOARD_SIM
    return mount(source, target, fstype, flags, data);
#else
    (void)data;
    int slot = slot_of_mount_point(target);
    if (slot < 0) {
        errno = EPERM;  // only the card slots are simulated; the host's table is never touched
        return -1;
    }
    if (sim_fault_active() && sim_fault_other_change() != 0) return -1;  // the power is gone
    const int rc = mount_locked(slot, source, fstype, flags);
    if (rc == 0) tell_layer(slot);
    return rc;
#endif
}

#ifdef DR_BOARD_SIM
namespace {
int mount_locked(int slot, const char* source, const char* fstype, unsigned long flags) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> lines = lines_of(read_text(kMounts));
    std::string mp = slot_path("/mnt/mmc%d", slot);
    int i = find_mount(lines, mp);
    bool wp = switch_on(slot_path("/proc/mmc%d_ro", slot));
    Conf c = read_conf(slot);
    if (flags & MS_REMOUNT) {
        if (i < 0) {
            errno = EINVAL;
            return -1;
        }
        if (wp && !(flags & MS_RDONLY)) {
            errno = EROFS;
            return -1;
        }
        lines[i] = field(lines[i], 0) + " " + mp + " " + field(lines[i], 2) + " " + options_of(flags) + " 0 0";
        write_text(kMounts, join(lines));
        return 0;
    }
    if (!source || !fstype) {
        errno = EINVAL;
        return -1;
    }
    if (i >= 0) {
        errno = EBUSY;
        return -1;
    }
    struct stat st;
    std::string dev = host(source);
    if (dev.empty() || stat(dev.c_str(), &st) != 0) {
        errno = ENOENT;
        return -1;
    }
    if (!switch_on(slot_path("/proc/mmc%d_cd", slot))) {
        errno = ENOMEDIUM;
        return -1;
    }
    if (c.mount_fail > 0) {
        c.mount_fail--;
        write_conf(slot, c);
        errno = EIO;
        return -1;
    }
    if (strcmp(fstype, c.fstype.c_str()) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (wp && !(flags & MS_RDONLY)) {
        errno = EROFS;
        return -1;
    }
    lines.push_back(std::string(source) + " " + mp + " " + fstype + " " + options_of(flags) + " 0 0");
    write_text(kMounts, join(lines));
    return 0;
}
}  // namespace
#endif

int bsp_umount2(const char* target, int flags) {
#ifndef DR_BOARD_SIM
    return umount2(target, flags);
#else
    int slot = slot_of_mount_point(target);
    if (slot < 0) {
        errno = EPERM;
        return -1;
    }
    if (sim_fault_active() && sim_fault_other_change() != 0) return -1;  // the power is gone
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::vector<std::string> lines = lines_of(read_text(kMounts));
        int i = find_mount(lines, slot_path("/mnt/mmc%d", slot));
        if (i < 0) {
            errno = EINVAL;
            return -1;
        }
        Conf c = read_conf(slot);
        if (!(flags & MNT_DETACH) && c.umount_busy > 0) {
            c.umount_busy--;
            write_conf(slot, c);
            errno = EBUSY;
            return -1;
        }
        lines.erase(lines.begin() + i);
        write_text(kMounts, join(lines));
    }
    tell_layer(slot);
    return 0;
#endif
}

int bsp_dir_ioctl(int dirfd, unsigned long request, void* arg) {
#ifndef DR_BOARD_SIM
    return ioctl(dirfd, request, arg);
#else
    if (request != kVfatReaddirUsage) return ioctl(dirfd, request, arg);
    // Only a folder on a card slot answers, as only the card's VFAT does on the board.
    char link[64], real[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, real, sizeof real - 1);
    if (n <= 0 || !arg) {
        errno = n <= 0 ? EBADF : EFAULT;
        return -1;
    }
    real[n] = 0;
    int slot = -1;
    for (int s = 0; s < 2 && slot < 0; s++) {
        std::string base = host(slot_path("/mnt/mmc%d", s));
        if (!strncmp(real, base.c_str(), base.size()) && (real[base.size()] == 0 || real[base.size()] == '/'))
            slot = s;
    }
    Conf c = slot >= 0 ? read_conf(slot) : Conf();
    if (slot < 0 || !c.found) {
        errno = ENOTTY;
        return -1;
    }
    uint64_t clusters = entries_usage(dirfd, c.cluster, false, nullptr, nullptr);
    uint32_t kib = (uint32_t)(clusters * c.cluster / 1024);
    memcpy(arg, &kib, sizeof kib);
    return 0;
#endif
}

namespace {
// Host path of `name` inside the folder open as `dirfd`, for the power-cut model.
std::string host_path_at(int dirfd, const char* name) {
    char link[64], dir[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, dir, sizeof dir - 1);
    if (n <= 0) return std::string();
    dir[n] = 0;
    return std::string(dir) + "/" + name;
}
}  // namespace

int bsp_openat(int dirfd, const char* name, int flags, mode_t mode) {
    if (!one_component(name)) {
        errno = EINVAL;
        return -1;
    }
    if (sim_fault_active()) {
        const std::string host = host_path_at(dirfd, name);
        if (!host.empty() && (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)))
            return sim_fault_open(host, flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (!host.empty() && sim_fault_open_refused(host)) return -1;
    }
    return openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int bsp_fstatat(int dirfd, const char* name, struct stat* st) {
    if (!one_component(name)) {
        errno = EINVAL;
        return -1;
    }
    return fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW);
}

int bsp_unlinkat(int dirfd, const char* name, int flags) {
    if (!one_component(name)) {
        errno = EINVAL;
        return -1;
    }
    // A removal the power-cut model must see (it may be undone by a cut), as bsp_unlink's.
    if (sim_fault_active()) {
        if (flags & AT_REMOVEDIR) {
            const std::string host = host_path_at(dirfd, name);
            if ((host.empty() ? sim_fault_other_change() : sim_fault_path_change(host, "rmdir")) != 0) return -1;
        } else {
            const std::string host = host_path_at(dirfd, name);
            if (!host.empty()) return sim_fault_unlink(host);
        }
    }
    return unlinkat(dirfd, name, flags);
}

// ---- faults from board-sim --------------------------------------------------------------------
namespace {
// Slots whose card is held full (the "full" line): the watch fails their writes with ENOSPC
// while the declared geometry leaves less than kFullBelowKb free. Touched by the watch only.
bool g_full_mode[2] = {false, false};
bool g_full_on[2] = {false, false};
constexpr uint64_t kFullBelowKb = 1024;

// A full card takes data again once removals made room, as a real one does.
void follow_full_card(int slot) {
    if (!g_full_mode[slot]) return;
    const std::string prefix = slot_path("/mnt/mmc%d/", slot);
    struct statfs st;
    bool full = false;
    if (sim_card_statfs(prefix.c_str(), &st)) full = (uint64_t)st.f_bavail * st.f_bsize / 1024 < kFullBelowKb;
    if (full == g_full_on[slot]) return;
    sim_fault_clear_path_faults_under(prefix.c_str());
    if (full) sim_fault_fail_writes(prefix.c_str(), ENOSPC, -1);
    g_full_on[slot] = full;
}

// Applies one fault line to the slot; false when the line is not understood.
bool apply_fault_line(int slot, const std::string& line) {
    std::istringstream in(line);
    std::string seq, verb;
    in >> seq >> verb;
    const std::string prefix = slot_path("/mnt/mmc%d/", slot);
    g_full_mode[slot] = g_full_on[slot] = false;
    if (verb == "full") {
        sim_fault_clear_path_faults_under(prefix.c_str());
        g_full_mode[slot] = true;
        follow_full_card(slot);
    } else if (verb == "fail") {
        int err = 0, count = -1;
        if (!(in >> err) || err <= 0) return false;
        if (!(in >> count)) count = -1;
        sim_fault_clear_path_faults_under(prefix.c_str());
        sim_fault_fail_card(prefix.c_str(), err, count);
    } else if (verb == "stall") {
        int ms = 0;
        if (!(in >> ms) || ms < 0) return false;
        sim_fault_clear_path_faults_under(prefix.c_str());
        sim_fault_stall_writes(prefix.c_str(), ms);
    } else if (verb == "stall-reads") {
        int ms = 0;
        if (!(in >> ms) || ms < 0) return false;
        sim_fault_clear_path_faults_under(prefix.c_str());
        sim_fault_stall_reads(prefix.c_str(), ms);
    } else if (verb == "lose") {
        sim_fault_clear_path_faults_under(prefix.c_str());
        sim_fault_lose_writes(prefix.c_str());
    } else if (verb == "clear") {
        sim_fault_clear_path_faults_under(prefix.c_str());
    } else {
        return false;
    }
    return true;
}

// Tells board-sim that this program applies the slot's line `seq` from now on ("PID SEQ" lines,
// one per line applied by each program, so a few a run).
void note_applied(const std::string& fault_file, const std::string& seq) {
    const std::string path = fault_file.substr(0, fault_file.size() - 5) + "applied";
    FILE* f = fopen(path.c_str(), "a");
    if (!f) return;
    fprintf(f, "%d %s\n", (int)getpid(), seq.c_str());
    fclose(f);
}

void fault_watch(std::string files[2]) {
    std::string last[2];
    // What each slot takes, as the board's entries show it: a pull by board-sim, an unmount or a
    // hand-over to the phone by another program of the board reach this program here. A slot
    // out from the start (no card) leaves an idle layer idle; one unmounted or handed over arms it.
    int taken[2] = {-1, -1};
    for (;;) {
        for (int slot = 0; slot < 2; slot++) {
            const int now = sim_card_slot_state_now(slot);
            if (now == taken[slot]) continue;
            sim_fault_slot_state(slot, now, taken[slot] >= 0 || now != kSimSlotPulled);
            taken[slot] = now;
        }
        for (int slot = 0; slot < 2; slot++) {
            FILE* f = fopen(files[slot].c_str(), "r");
            if (!f) continue;
            char buf[128] = "";
            const bool got = fgets(buf, sizeof buf, f) != nullptr;
            fclose(f);
            if (!got) continue;
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            const std::string seq = field(line, 0);
            if (seq.empty() || seq == last[slot]) continue;
            last[slot] = seq;
            if (!apply_fault_line(slot, line))
                fprintf(stderr, "sim card %d: fault line not understood: %s\n", slot, line.c_str());
            else
                note_applied(files[slot], seq);
        }
        for (int slot = 0; slot < 2; slot++) follow_full_card(slot);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
}  // namespace

void sim_card_fault_watch_start() {
#ifdef DR_BOARD_SIM
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    // The paths are the thread's own: it outlives every static of the program at its exit.
    std::string* files = new std::string[2]{host(conf_path(0)), host(conf_path(1))};
    for (int slot = 0; slot < 2; slot++) {
        // What a fault refuses on the slot is logged beside its fault file, for board-sim's checks.
        std::string log = files[slot];
        log.replace(log.size() - 4, 4, "refused");
        sim_fault_log_refusals(slot_path("/mnt/mmc%d/", slot).c_str(), log.c_str());
        files[slot].replace(files[slot].size() - 4, 4, "fault");
    }
    std::thread(fault_watch, files).detach();
#endif
}
