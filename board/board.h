// Board layer: the only place that touches the platform. On the board every call passes
// straight through; in the sim build paths are mapped under DR_ROOT and device nodes are
// served by simulated devices registered in-process.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// ---- paths -------------------------------------------------------------------------------
// Root prefix for logical paths ("" when DR_ROOT is unset, as on the board). Read once, lazily.
const std::string& board_root();
// Host path of a logical path: DR_ROOT + path. Only the system-call wrappers below use it.
// A path that would climb above the root ("..") is refused: the result is then empty.
std::string board_path(const char* logical);
inline std::string board_path(const std::string& logical) { return board_path(logical.c_str()); }
// Test side: point the layer at another root (nullptr: back to the environment).
void board_set_root(const char* root);
// Marker file at the top of a board root made by `board-sim prepare` (and by the test roots).
constexpr const char* BOARD_SIM_ROOT_MARK = ".board-sim-root";
// Sim build: a program refuses to start, with a message naming DR_ROOT, when DR_ROOT is unset,
// names the host's own root, does not exist, or is a folder without the board root's marker
// (DR_ROOT=$HOME must never have its tmp/system wiped). Called first thing, before any file is
// touched. Returns 0 when it may run.
int board_check_root(const char* program);
// True when the root is empty or resolves to the host's "/".
bool board_root_is_host_root();

// ---- file system wrappers (logical paths) -------------------------------------------------
// A stream opened for writing writes through bsp_write (fileno() of it is -1: keep the
// descriptor for bsp_fsync, or open it with bsp_open and bsp_fdopen).
FILE* bsp_fopen(const char* path, const char* mode);
// Stream over an open descriptor, writing through the layer as bsp_fopen's; fclose closes fd.
FILE* bsp_fdopen(int fd, const char* mode);
// Descriptor behind a stream of bsp_fopen/bsp_fdopen (or fileno() of another), -1 for none.
int bsp_stream_fd(FILE* f);
// Flushes a stream and syncs its file to the card; 0 or -1.
int bsp_fsync_stream(FILE* f);
int bsp_open(const char* path, int flags, mode_t mode = 0);
int bsp_close(int fd);
ssize_t bsp_read(int fd, void* buf, size_t len);
ssize_t bsp_write(int fd, const void* buf, size_t len);
// File data calls: the power-cut model (sim_fault.h) sees every byte written through them.
ssize_t bsp_pwrite(int fd, const void* buf, size_t len, off_t offset);
int bsp_fsync(int fd);
int bsp_ftruncate(int fd, off_t len);
int bsp_ioctl(int fd, unsigned long request, void* arg);
int bsp_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
void* bsp_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int bsp_munmap(void* addr, size_t len);
DIR* bsp_opendir(const char* path);
int bsp_scandir(const char* path, struct dirent*** names, int (*filter)(const struct dirent*),
                int (*compar)(const struct dirent**, const struct dirent**));
int bsp_stat(const char* path, struct stat* st);
int bsp_lstat(const char* path, struct stat* st);
int bsp_access(const char* path, int mode);
int bsp_mkdir(const char* path, mode_t mode);
int bsp_rmdir(const char* path);
int bsp_unlink(const char* path);
int bsp_rename(const char* from, const char* to);
// As bsp_rename, but refuses (-1, EEXIST) when `to` exists: a file is never replaced.
int bsp_rename_noreplace(const char* from, const char* to);
int bsp_statfs(const char* path, struct statfs* st);
ssize_t bsp_readlink(const char* path, char* buf, size_t len);
int bsp_chmod(const char* path, mode_t mode);
int bsp_symlink(const char* target, const char* linkpath);  // target kept as given
int bsp_truncate(const char* path, off_t len);
// Exec of a program file by logical path (the network programs). Only returns on failure.
int bsp_execv(const char* path, char* const argv[]);

// ---- simulated devices ---------------------------------------------------------------------
// One open instance of a device node. It owns a real descriptor (returned by bsp_open) so
// that poll works on it; read/write/ioctl/mmap dispatch to the instance.
class CBspDevice {
public:
    virtual ~CBspDevice();
    // Real descriptor of this instance; the layer closes it after Close().
    int fd() const { return m_fd; }
    virtual ssize_t Read(void* buf, size_t len);          // default: read(2) on fd()
    virtual ssize_t Write(const void* buf, size_t len);   // default: write(2) on fd()
    virtual int Ioctl(unsigned long request, void* arg);  // default: -1, ENOTTY
    virtual void* Mmap(size_t len, int prot, int flags, off_t offset);  // default: MAP_FAILED
    virtual int Munmap(void* addr, size_t len);           // default: munmap(2)
    virtual void Close() {}

protected:
    int m_fd = -1;  // set by the factory
};
// Makes an instance for an open of `logical_path`; nullptr (with errno set) refuses the open.
using BspDeviceFactory = std::function<std::unique_ptr<CBspDevice>(const char* logical_path, int flags)>;
void bsp_register_device(const char* logical_path, BspDeviceFactory factory);
void bsp_unregister_device(const char* logical_path);
bool bsp_is_device(int fd);

// ---- serial ports --------------------------------------------------------------------------
// Peer side: opens a pseudo-terminal, links its slave at the logical path (DR_ROOT/dev/ttyS0)
// and returns the master descriptor (raw mode), or -1.
int bsp_pty_create(const char* logical_link);

// ---- programs ------------------------------------------------------------------------------
// Runs a program with an argument vector, never through a shell. argv[0] is the program name
// or path; on the host only DR_ROOT/sbin/<basename> stand-ins run, anything else is refused.
// Returns the exit status (0..255), or -1 when it could not run or was killed by a signal.
// `output` (optional) receives what it printed on stdout; timeout_ms < 0 waits for ever (give
// every run a time-out). A program past its time-out is killed and reaped within a bound; one
// that cannot be reaped (stuck in the kernel) is left to a later call: -1 with ETIMEDOUT.
int bsp_run(const std::vector<std::string>& argv, std::string* output = nullptr, int timeout_ms = -1);
// Starts a program in the background; returns its pid or -1. Reap it with waitpid().
pid_t bsp_spawn(const std::vector<std::string>& argv);
// Signals a running daemon named by its pid only when the process really is `name` (its
// /proc/<pid>/comm), so a stale or forged pid file never signals another process. The sim build
// has no board daemons: it refuses every such signal (-1, EPERM). 0 or -1.
int bsp_kill_daemon(pid_t pid, const char* name, int sig);
// Host path of the program that bsp_run would execute, or "" when refused.
std::string bsp_program_path(const std::string& name);

// ---- system log ------------------------------------------------------------------------------
// Names the program in the system log's lines; with `echo` each line also goes to standard error.
void bsp_openlog(const char* ident, bool echo = false);
// One line to the board's system log at the info level. In the sim build it is appended to the
// root's "/var/log/messages" (time, program name and pid first), never to the host's system log;
// without a root it is dropped. `echo` false keeps a line that is on standard error already
// from being echoed there twice.
void bsp_syslog(const char* line, bool echo = true);

// ---- network interfaces --------------------------------------------------------------------
// Names of the network interfaces the kernel lists (SIOCGIFCONF on the board). In the sim build
// the list is the folders under DR_ROOT/sys/class/net: the simulated board places the Ethernet
// and Wi-Fi controllers there and the stand-in pppd adds "ppp0", never the host's interfaces.
// Returns the count, or -1 when the list cannot be read.
int bsp_list_ifaces(std::vector<std::string>* names);
// True when an interface of that name is listed.
bool bsp_iface_exists(const char* name);

// ---- card slots: mounts, folder requests, descriptor walks (sim_card.cpp) --------------------
// mount(2) and umount2(2). On the host they act on the simulated mount table (DR_ROOT/proc/mounts)
// of the card slots /mnt/mmc0 and /mnt/mmc1 and never on the host's; other targets are refused.
int bsp_mount(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data);
int bsp_umount2(const char* target, int flags);
// A request on an open folder descriptor (the VFAT folder-usage request of the card file system).
int bsp_dir_ioctl(int dirfd, unsigned long request, void* arg);
// Calls relative to an open folder. `name` is one component: no '/', not "." or "..", so a walk
// by descriptors never leaves the folder it holds; links are never followed by these calls.
int bsp_openat(int dirfd, const char* name, int flags, mode_t mode = 0);  // adds O_NOFOLLOW
int bsp_fstatat(int dirfd, const char* name, struct stat* st);           // does not follow links
int bsp_unlinkat(int dirfd, const char* name, int flags);                // AT_REMOVEDIR for folders
