// Small file-system probes of the cards: existence, folder usage, card fitness, size and free
// space, the mount table test.
#pragma once

#include <stdint.h>

// The board kernel's VFAT folder-usage request: KiB of one folder's own entries in the first
// word of a 536-byte buffer.
constexpr unsigned long VFAT_IOCTL_READDIR_USAGE = 0x82187203UL;
constexpr int VFAT_READDIR_USAGE_BUF = 536;

// Card fitness limits and the flag bits Check_DiskFS adds to the caller's word.
constexpr long DISK_CLUSTER_BYTES = 32768;
constexpr uint32_t DISK_MIN_SIZE = 3000000;  // blocks x block size / 1000
enum { DISK_FLAG_SMALL = 0x800, DISK_FLAG_CLUSTER = 0x1000 };

// 1 when the path exists, else 0.
int CheckFileExist(const char* path);
// KiB occupied by the folder's own entries (not its subfolders); 0 on any failure.
uint32_t GetDirSizeK(const char* folder);
// KiB of the folder (path ending in a slash) and every folder below it.
uint64_t fat_get_dir_sizeK(const char* folder);
// KiB of every folder below it (not the folder itself).
uint64_t fat_get_dir_sizeK2(const char* folder);
// 1 when the mounted card is fit for recording (32 KiB clusters, about 3 GB or more); 0 when
// not (flags added) or when it cannot be examined.
int Check_DiskFS(const char* mount, int* flags);
// Size without the super-user's reserve and free KiB of a mounted file system: 0 with both set;
// -1 when it cannot be examined; 0 without outputs for a null path.
int GetDiskSizeKEx(const char* mount, uint32_t* total, uint32_t* free_k);
// 1 when any line of the mount table contains the text.
int MountCheck(const char* text);
// The NAND settings store is always usable.
int MtdValidCheck();
