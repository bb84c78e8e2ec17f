// Storage utilities: card mounts with retries, close-on-exec marking, the open-descriptor
// listing, and the pauses and stop test the storage walks share.
#pragma once

#include <stdio.h>

// Linux mount flag values the card operations pass.
enum { SD_MS_RDONLY = 1, SD_MS_SYNCHRONOUS = 16, SD_MS_REMOUNT = 32 };

// Mounts a card partition as vfat (noatime, nodiratime, noexec plus `flags`), three attempts.
// 0 mounted or already mounted (without MS_REMOUNT); -1 failed.
int _mount_sd(const char* device, const char* mountpoint, int flags);
// Unmounts, ten attempts 200 ms apart, then a lazy detach. 0 unmounted or not mounted; -1 failed.
int _umount_sd(const char* device, const char* mountpoint);
// 1 when a line of the mount table names exactly `device` as its source.
int mount_table_has_device(const char* device);
// FD_CLOEXEC on the stream's / descriptor's file; 0 for a null stream, the descriptor itself
// when it is negative, else the result of the change.
int fork_prevent_dup_fp(FILE* file);
int fork_prevent_dup_fd(int fd);
// Lists the open descriptors of a process (its /proc fd folder) on standard output.
int dbg_check_fd(int pid);

// 1 when a folder of a card path below its mount point ("/mnt/mmc0/a/b": a, and b too when
// `last_too`) is a link: removals and walks refuse such a path so that they never leave the card.
int card_path_has_link(const char* path, int last_too);
// 1 when the thread-quit flag or the terminate bit of sys_status is set: walks and removals stop.
int storage_stop_requested();
// The pauses of the storage code (retries, settling, walk pauses) go through one function so
// that tests run them at once. nullptr restores the real sleep.
void storage_sleep_ms(int ms);
void storage_set_sleep(void (*fn)(int ms));
