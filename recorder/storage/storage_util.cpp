/*
 * Mounts and unmounts card partitions, and answers whether a device is mounted, whether a card
 * path runs through a link and whether storage work has to stop. Mounting and unmounting both look
 * in /proc/mounts first, so a request that is already fulfilled succeeds without touching the
 * card, except for a remount. A failed unmount lists the process's open descriptors before it is
 * tried again, and a lazy detach is the last resort. Pauses go through one replaceable sleep
 * function, the only state kept here.
 */
#include "storage_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"

namespace {
void (*g_sleep)(int ms) = nullptr;

void print_mount_table() {
    FILE* f = bsp_fopen("/proc/mounts", "r");
    if (!f) return;
    char line[256];
    while (fgets(line, sizeof line, f)) fputs(line, stdout);
    fclose(f);
}
}  // namespace

void storage_set_sleep(void (*fn)(int ms)) { g_sleep = fn; }
void storage_sleep_ms(int ms) {
    if (g_sleep) {
        g_sleep(ms);
        return;
    }
    // The test also keeps a negative value from turning into a huge unsigned pause in the cast.
    if (ms > 0) usleep((useconds_t)ms * 1000);
}

int storage_stop_requested() {
    // Without global data there is nobody to ask for a stop, so work may go on.
    if (!gbl) return 0;
    return GetGlobalStatus()->GetThreadQuit() == 1 ||
           (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE) != 0;
}

// Tests the path folder by folder from the top, because lstat follows links in all but the last
// part of a path. For "/mnt/mmc0/a/b" the search starts at index 10 and finds the slash at 11, so
// "/mnt/mmc0/a" is tested first and the whole path only with last_too. Paths outside the two card
// mounts return 0 unexamined.
int card_path_has_link(const char* path, int last_too) {
    if (!path || strncmp(path, "/mnt/mmc", 8) != 0 || (path[8] != '0' && path[8] != '1') || path[9] != '/') return 0;
    // Trailing slashes are cut off, since lstat on "link/" would follow the link and report its
    // target.
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t at = 10;
    for (;;) {
        size_t next = p.find('/', at);
        bool last = next == std::string::npos;
        if (last && !last_too) return 0;
        struct stat st;
        std::string prefix = last ? p : p.substr(0, next);
        if (bsp_lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return 1;
        if (last) return 0;
        at = next + 1;
    }
}

int mount_table_has_device(const char* device) {
    if (!device || !*device) return 0;
    FILE* f = bsp_fopen("/proc/mounts", "r");
    if (!f) return 0;
    char line[512];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        char src[256];
        if (sscanf(line, "%255s", src) == 1 && strcmp(src, device) == 0) found = 1;
    }
    fclose(f);
    return found;
}

int _mount_sd(const char* device, const char* mountpoint, int flags) {
    if (!device || !*device || !mountpoint || !*mountpoint) return -1;
    // The exact source is compared: "/dev/mmcblk0p1" must not match "/dev/mmcblk0p10".
    if (mount_table_has_device(device) && !(flags & SD_MS_REMOUNT)) {
        LOG_D("already _mount %s\n", mountpoint);
        return 0;
    }
    for (int attempt = 0; attempt < 3; attempt++) {
        unsigned long f = (unsigned long)flags | MS_NODIRATIME | MS_NOATIME | MS_NOEXEC;
        if (bsp_mount(device, mountpoint, "vfat", f, nullptr) == 0) {
            LOG_D("_mount %s[%d]\n", mountpoint, 0);
            storage_sleep_ms(100);
            return 0;
        }
        // Saved at once, because printf may change errno.
        int e = errno;
        printf("Fail to mount(%s).errno=[%d,%s].\n", mountpoint, e, strerror(e));
    }
    return -1;
}

int _umount_sd(const char* device, const char* mountpoint) {
    if (!mountpoint || !*mountpoint) return -1;
    int failures = 0;
    for (;;) {
        // Looked up again in every round, so a device that has left the table between attempts
        // ends the loop as a success.
        if (!mount_table_has_device(device)) {
            dr_log_printf("umount(%s)\n", mountpoint);
            return 0;
        }
        if (bsp_umount2(mountpoint, 0) == 0) {
            dr_log_printf("umount(%s) success <<<\n", mountpoint);
            return 0;
        }
        dr_log_printf("un-mount fail - %s\n", strerror(errno));
        dbg_check_fd(getpid());
        failures++;
        // The tenth failure leaves before the pause, so the loop sleeps nine times, 1.8 s in all.
        if (failures >= 10) break;
        storage_sleep_ms(200);
        dr_log_printf("umount(%s) retry(%d)\n", mountpoint, failures);
    }
    dr_log_printf("Lazy umount (detach filesystem) :%s\n", mountpoint);
    // MNT_DETACH takes the mount point out of the tree at once, while the file system itself lives
    // on until its last open file is closed.
    int rc = bsp_umount2(mountpoint, MNT_DETACH);
    int e = errno;
    print_mount_table();
    if (rc == 0) {
        dr_log_printf("umount2(%s)\n", mountpoint);
        return 0;
    }
    printf("Fail to umount(%s).errno=[%d,%s].\n", mountpoint, e, strerror(e));
    return -1;
}

int fork_prevent_dup_fp(FILE* file) {
    if (!file) return 0;
    return fork_prevent_dup_fd(bsp_stream_fd(file));
}

int fork_prevent_dup_fd(int fd) {
    if (fd < 0) return fd;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return flags;
    // The flags read above are kept and one is added. A program started through exec then does not
    // inherit the descriptor, which could otherwise keep a card busy at unmount.
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The descriptors are read from the process's own /proc folder (the host's, never the board
// root's), without a shell.
int dbg_check_fd(int pid) {
    char fd_dir[64];
    snprintf(fd_dir, sizeof fd_dir, "/proc/%d/fd", pid);
    DIR* d = opendir(fd_dir);
    if (!d) return -1;
    printf("%s:\n", fd_dir);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char link[128], target[512];
        snprintf(link, sizeof link, "%s/%.60s", fd_dir, e->d_name);
        // readlink writes no terminator, so one byte is held back for it. A failed read prints an
        // empty target.
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        printf("%s -> %s\n", e->d_name, target);
    }
    closedir(d);
    return 0;
}
