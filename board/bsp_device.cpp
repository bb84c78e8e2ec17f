/*
 * Routes the program's file calls either to a device object or to the real system call. In the
 * simulated build bsp_open first tries the factory registered for the path, and the object it
 * yields stays in a table under its descriptor until bsp_close. Read, write, ioctl and mmap look
 * the descriptor up there and otherwise go on to the kernel, while reads and changes of regular
 * files are diverted to the power-cut model when it is active. Factories and table share one
 * mutex; a bitmap and a counter let ordinary descriptors skip it.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "board.h"
#include "sim_devices.h"
#include "sim_fault_hooks.h"

CBspDevice::~CBspDevice() = default;
ssize_t CBspDevice::Read(void* buf, size_t len) { return ::read(m_fd, buf, len); }
ssize_t CBspDevice::Write(const void* buf, size_t len) { return ::write(m_fd, buf, len); }
// Default for a device without controls: it fails with the errno the kernel itself gives for an
// unsupported request.
int CBspDevice::Ioctl(unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}
void* CBspDevice::Mmap(size_t, int, int, off_t) {
    errno = ENODEV;
    return MAP_FAILED;
}
int CBspDevice::Munmap(void* addr, size_t len) { return ::munmap(addr, len); }

namespace {
struct Registry {
    std::mutex mutex;
    std::map<std::string, BspDeviceFactory> factories;
    std::map<int, std::shared_ptr<CBspDevice>> open;
};
Registry& registry() {
    static Registry* r = new Registry;  // outlives static destructors that may still close fds
    return *r;
}

// Descriptors that are simulated devices, one bit each, so that a file or socket call knows
// without a lock that it is not one. Descriptors beyond the map take the registry's lock.
constexpr int kMappedFds = 16384;
std::atomic<uint64_t> g_device_fds[kMappedFds / 64];
std::atomic<int> g_devices_beyond{0};

void mark_device(int fd, bool on) {
    if (fd >= 0 && fd < kMappedFds) {
        // Descriptor 130, for example, is bit 2 of word 2. The atomic updates below leave the
        // other 63 descriptors of the word untouched.
        const uint64_t bit = 1ull << (fd % 64);
        if (on)
            g_device_fds[fd / 64].fetch_or(bit);
        else
            g_device_fds[fd / 64].fetch_and(~bit);
    } else if (fd >= kMappedFds) {
        g_devices_beyond.fetch_add(on ? 1 : -1);
    }
}
// False only when `fd` is certainly no device.
bool maybe_device(int fd) {
    if (fd >= 0 && fd < kMappedFds)
        return (g_device_fds[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1;
    // Above the map there is only a count, so one open device there sends all such descriptors to
    // the locked lookup. Negative descriptors, as an anonymous mmap passes, are never devices.
    return fd >= kMappedFds && g_devices_beyond.load() > 0;
}

// The shared pointer is copied under the lock, so the device stays alive through a call even if
// another thread closes it meanwhile, and a blocking read does not hold the registry.
std::shared_ptr<CBspDevice> lookup(int fd) {
    if (!maybe_device(fd)) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.open.find(fd);
    return it == r.open.end() ? nullptr : it->second;
}
}  // namespace

void bsp_register_device(const char* logical_path, BspDeviceFactory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factories[logical_path] = std::move(factory);
}

void bsp_unregister_device(const char* logical_path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factories.erase(logical_path);
}

bool bsp_is_device(int fd) { return lookup(fd) != nullptr; }

namespace {
// Only regular files take part in the power-cut model; sockets, pipes and terminals pass.
bool is_file(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
// A folder's fsync writes its names (made, renamed, removed) to the card: the model takes it as it
// takes a file's.
bool is_file_or_folder(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}
}  // namespace

int bsp_open(const char* path, int flags, mode_t mode) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
#ifdef DR_BOARD_SIM
    static std::once_flag registered;
    std::call_once(registered, board_sim_register_devices);
    BspDeviceFactory factory;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.factories.find(path);
        // Copied so that the factory runs after the mutex is released; it may then call functions
        // here that take the same lock.
        if (it != r.factories.end()) factory = it->second;
    }
    if (factory) {
        std::unique_ptr<CBspDevice> dev = factory(path, flags);
        if (!dev) return -1;
        int fd = dev->fd();
        if (fd < 0) {
            errno = ENODEV;
            return -1;
        }
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.open[fd] = std::shared_ptr<CBspDevice>(dev.release());
        // Marked while the lock is still held: a thread that sees the bit waits in lookup and then
        // finds the entry.
        mark_device(fd, true);
        return fd;
    }
#endif
    std::string p = board_path(path);
    if (p.empty()) {
        errno = EACCES;
        return -1;
    }
    if (sim_fault_active()) return sim_fault_open(p, flags, mode);
    return ::open(p.c_str(), flags, mode);
}

int bsp_close(int fd) {
    std::shared_ptr<CBspDevice> dev;
    if (maybe_device(fd)) {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.open.find(fd);
        if (it != r.open.end()) {
            dev = it->second;
            // The entry must go before the descriptor is closed below: the kernel may reuse the
            // number at once, and a new file would otherwise be taken for this device.
            r.open.erase(it);
            mark_device(fd, false);
        }
    }
    if (dev) dev->Close();
    return ::close(fd);
}

ssize_t bsp_read(int fd, void* buf, size_t len) {
    if (auto dev = lookup(fd)) return dev->Read(buf, len);
    if (sim_fault_active() && is_file(fd)) return sim_fault_read_fd(fd, buf, len);
    return ::read(fd, buf, len);
}
ssize_t bsp_write(int fd, const void* buf, size_t len) {
    if (maybe_device(fd)) {
        if (auto dev = lookup(fd)) return dev->Write(buf, len);
    }
    if (sim_fault_active() && is_file(fd)) return sim_fault_write(fd, buf, len, -1);
    return ::write(fd, buf, len);
}
ssize_t bsp_pwrite(int fd, const void* buf, size_t len, off_t offset) {
    // bsp_write passes -1 to the model for a write without an offset, so a negative offset is
    // refused here before it could be mistaken for one.
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (sim_fault_active() && is_file(fd)) return sim_fault_write(fd, buf, len, offset);
    return ::pwrite(fd, buf, len, offset);
}
int bsp_fsync(int fd) {
    if (sim_fault_active() && is_file_or_folder(fd)) return sim_fault_fsync(fd);
    return ::fsync(fd);
}
int bsp_ftruncate(int fd, off_t len) {
    if (sim_fault_active() && is_file(fd)) return sim_fault_ftruncate(fd, len);
    return ::ftruncate(fd, len);
}
int bsp_ioctl(int fd, unsigned long request, void* arg) {
    if (auto dev = lookup(fd)) return dev->Ioctl(request, arg);
    return ::ioctl(fd, request, arg);
}
int bsp_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) { return ::poll(fds, nfds, timeout_ms); }
void* bsp_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    if (auto dev = lookup(fd)) return dev->Mmap(len, prot, flags, offset);
    return ::mmap(addr, len, prot, flags, fd, offset);
}
int bsp_munmap(void* addr, size_t len) { return ::munmap(addr, len); }
