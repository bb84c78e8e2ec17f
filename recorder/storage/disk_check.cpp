/*
 * Probes a card through the board's file calls and turns the answers into plain numbers: exists or
 * not, KiB used, fit or not, KiB free. The two functions that need statfs share one retry helper,
 * so a card that does not answer holds their caller for seconds. Folder usage is measured by a
 * recursive walk that asks the kernel for one folder at a time and adds the answers up. The probes
 * keep no state between calls, and failures come back as return values with a log line at most.
 */
#include "disk_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "storage_util.h"

// The format is pasted to the prefix, so it must be a string literal; the ## lets a call without
// arguments compile.
#define FILE_OUT(fmt, ...) printf("FILE__%04d: " fmt, __LINE__, ##__VA_ARGS__)

namespace {
// statfs asked up to 20 times, 200 ms apart: a card that is still settling gets about 4 s.
int statfs_retry(const char* path, struct statfs* fs) {
    // The first success returns at once, so a ready card costs no wait.
    for (int attempt = 1; attempt <= 20; attempt++) {
        if (bsp_statfs(path, fs) == 0) return 0;
        FILE_OUT("Failed to statfs() - %s.. retry:%d\n", strerror(errno), attempt);
        storage_sleep_ms(200);
    }
    return -1;
}
}  // namespace

// Every stat failure gives 0, not just a missing path, so 0 does not prove that nothing is there.
int CheckFileExist(const char* path) {
    if (!path) {
        LOG_D("Check file:path is NULL  [No]\n");
        return 0;
    }
    struct stat st;
    if (bsp_stat(path, &st) == 0) {
        LOG_D("Check file %s,     [OK]\n", path);
        return 1;
    }
    LOG_D("Check file %s,     [No]\n", path);
    return 0;
}

uint32_t GetDirSizeK(const char* folder) {
    if (!folder) return 0;
    int fd = bsp_open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    // An array of 32-bit words keeps the first word aligned for reading: 536 / 4 = 134 words.
    uint32_t buf[VFAT_READDIR_USAGE_BUF / 4];
    memset(buf, 0, sizeof buf);
    uint32_t kib = 0;
    // A refused request leaves kib at 0, which a caller cannot tell from an empty folder.
    if (bsp_dir_ioctl(fd, VFAT_IOCTL_READDIR_USAGE, buf) != 0)
        FILE_OUT("failed to ioctl(VFAT_IOCTL_READDIR_USAGE)\n");
    else
        kib = buf[0];
    bsp_close(fd);
    return kib;
}

uint64_t fat_get_dir_sizeK2(const char* folder) {
    if (!folder) return 0;
    struct stat st;
    if (bsp_lstat(folder, &st) != 0) {
        // A folder that does not exist is an ordinary case and is not logged; other errors are.
        if (errno != ENOENT) LOG_D("Failed to get stat %s - %s\n", folder, strerror(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        dr_log_printf("'%s' is not a directory\n", folder);
        return 0;
    }
    struct dirent** names = nullptr;
    int n = bsp_scandir(folder, &names, nullptr, alphasort);
    if (n < 0) {
        LOG_D("scandir: %s\n", strerror(errno));
        return 0;
    }
    uint64_t sum = 0;
    for (int i = 0; i < n; i++) {
        // After a stop request the loop still runs to its end, but only to free the names, so the
        // sum returned is then partial.
        const char* name = names[i]->d_name;
        // "." and ".." are skipped by name: names such as "#1" sort before them.
        if (!storage_stop_requested() && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            // Folder and name are joined without a separator, which is why the folder must end in
            // a slash; the recursive call below adds it.
            std::string path = std::string(folder) + name;
            // A link is not followed: it cannot take the measure off the card.
            if (bsp_lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // The child's own entries and what lies below it are separate amounts, so nothing
                // is counted twice. With a at 100 KiB holding b at 40 KiB, the walk gives 100 + 40
                // = 140.
                sum += GetDirSizeK(path.c_str());
                sum += fat_get_dir_sizeK2((path + "/").c_str());
            }
        }
        free(names[i]);
    }
    free(names);
    return sum;
}

uint64_t fat_get_dir_sizeK(const char* folder) {
    struct timespec a, b;
    // The monotonic clock keeps the measured time right when the wall clock is set during the
    // walk.
    clock_gettime(CLOCK_MONOTONIC, &a);
    uint64_t sum = (uint64_t)GetDirSizeK(folder) + fat_get_dir_sizeK2(folder);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The nanosecond part may be negative and still comes out right: from 10.9 s to 12.1 s is 2000
    // - 800 = 1200 ms, logged as 1.200.
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    LOG_T("[%5ld][get dir size] %ld.%03ld sec [%s]\n", (long)b.tv_sec, ms / 1000, ms % 1000, folder ? folder : "");
    return sum;
}

int Check_DiskFS(const char* mount, int* flags) {
    if (!mount) {
        FILE_OUT("path is NULL\n");
        return 0;
    }
    struct statfs fs;
    // A card that cannot be examined returns 0 with the caller's flags untouched; that is how it
    // differs from an unfit one.
    if (statfs_retry(mount, &fs) != 0) return 0;
    int fit = 1;
    int add = 0;
    if (fs.f_bsize != DISK_CLUSTER_BYTES) {
        fit = 0;
        add |= DISK_FLAG_CLUSTER;
    }
    // The product is formed in 64 bits and counted in units of 1000 bytes. With 32768-byte blocks,
    // 91552 blocks give 2999975, too small, and 91553 give 3000008, enough.
    uint32_t size = (uint32_t)((uint64_t)fs.f_blocks * (uint64_t)fs.f_bsize / 1000);
    if (size < DISK_MIN_SIZE) {
        FILE_OUT("DISK SIZE %d KB, limit size %d KB       [INVALID]\n", (int)size, (int)DISK_MIN_SIZE);
        add |= DISK_FLAG_SMALL;
        fit = 0;
    } else {
        FILE_OUT("DISK SIZE %d KB, limit size %d KB       [OK]\n", (int)size, (int)DISK_MIN_SIZE);
    }
    // The bits are ORed in, so earlier flags survive, and a card can earn both at once.
    if (flags) *flags |= add;
    FILE_OUT("fs.f_type:%X\n", (unsigned)fs.f_type);
    FILE_OUT("fs.f_blocks:%ld, fs.f_bsize:%d\n", (long)fs.f_blocks, (int)fs.f_bsize);
    FILE_OUT("total:%llu free:%llu\n", (unsigned long long)fs.f_blocks * fs.f_bsize,
             (unsigned long long)fs.f_bavail * fs.f_bsize);
    FILE_OUT("valid : %d\n", fit);
    return fit;
}

int GetDiskSizeKEx(const char* mount, uint32_t* total, uint32_t* free_k) {
    if (!mount) {
        FILE_OUT("path is NULL\n");
        return 0;
    }
    struct statfs fs;
    if (statfs_retry(mount, &fs) != 0) return -1;
    uint64_t k = (uint64_t)fs.f_bsize / 1024;
    // Blocks free only to the super-user are taken out of the total. With 1000 blocks of 32 KiB,
    // 300 free and 250 available, the total is 950 x 32 = 30400 and the free space 8000.
    if (total) *total = (uint32_t)(((uint64_t)fs.f_blocks - fs.f_bfree + fs.f_bavail) * k);
    if (free_k) *free_k = (uint32_t)((uint64_t)fs.f_bavail * k);
    return 0;
}

int MountCheck(const char* text) {
    if (!text) return 0;
    FILE* f = bsp_fopen("/proc/mounts", "r");
    int found = 0;
    if (f) {
        char line[256];
        // Reading stops at the first match; a mount table that cannot be opened gives 0.
        while (!found && fgets(line, sizeof line, f))
            if (strstr(line, text)) found = 1;
        fclose(f);
    }
    LOG_D("mount[%s] = %d\n", text, found);
    return found;
}

int MtdValidCheck() { return 1; }
