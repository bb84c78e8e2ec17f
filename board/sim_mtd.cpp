/*
 * Emulates NAND flash on a host file: a logical path becomes an image file, and reads, page
 * programming, erases and bad-block queries act on it with NAND's limits. The flash bytes live in
 * the image; geometry, bad blocks, the read fault and the operation count live in a map in memory,
 * keyed by image path. Open devices and the test-side functions share that map under one mutex,
 * and look their entry up again on each call. Setup comes before opening when a test needs its own
 * geometry.
 */
#include "sim_mtd.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "bsp_abi.h"
#include "sim_fault_hooks.h"

namespace {
struct MtdState {
    sim_mtd_geometry_t geometry;
    std::set<int> bad;
    int operations = 0;
    bool fail_reads = false;
};

std::mutex g_mutex;
// Indexing this map with an unknown key makes an entry with the default geometry, 8 blocks of 128
// KiB, so no caller has to check for a missing one.
std::map<std::string, MtdState>& states() {
    static auto* m = new std::map<std::string, MtdState>;
    return *m;
}

// Backing file of a logical device; keyed by host path so every test root has its own flash.
std::string image_path(const char* logical) {
    std::string host = board_path(logical);
    return host.empty() ? host : host + ".img";
}

// Fills a temporary file and renames it over the path, so a failed write leaves any earlier image
// as it was.
int create_image(const std::string& path, const sim_mtd_geometry_t& g) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::vector<unsigned char> block(g.erasesize, 0xFF);
    for (uint32_t i = 0; i < g.blocks; i++) {
        if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) {
            close(fd);
            unlink(tmp.c_str());
            return -1;
        }
    }
    close(fd);
    return rename(tmp.c_str(), path.c_str());
}

// Counts one modifying operation; false when the power is (or now goes) off. The flash is
// written synchronously: what an operation did before a power cut stays (sim_fault.h).
bool take_operation(MtdState& s) {
    // Asks the board layer first, so an operation refused after a power cut is not counted.
    // Callers hold g_mutex.
    if (!sim_fault_device_write()) return false;
    s.operations++;
    return true;
}

class CSimMtd : public CBspDevice {
public:
    CSimMtd(int fd, std::string key) : m_key(std::move(key)) { m_fd = fd; }

    ssize_t Read(void* buf, size_t len) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        MtdState& s = states()[m_key];
        off_t pos = lseek(m_fd, 0, SEEK_CUR);
        off_t size = (off_t)s.geometry.erasesize * s.geometry.blocks;
        if (pos < 0) return -1;
        if (s.fail_reads) {
            errno = EIO;
            return -1;
        }
        if (pos >= size) return 0;
        // A read across the end is cut short: 2048 bytes asked for 512 before the end gives 512.
        if ((off_t)len > size - pos) len = (size_t)(size - pos);
        return read(m_fd, buf, len);
    }

    ssize_t Write(const void* buf, size_t len) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        MtdState& s = states()[m_key];
        const sim_mtd_geometry_t& g = s.geometry;
        off_t pos = lseek(m_fd, 0, SEEK_CUR);
        off_t size = (off_t)g.erasesize * g.blocks;
        if (pos < 0) return -1;
        if (pos % g.writesize || len % g.writesize) {
            errno = EINVAL;  // NAND takes whole, aligned pages only
            return -1;
        }
        if (pos + (off_t)len > size) {
            errno = ENOSPC;
            return -1;
        }
        const unsigned char* in = static_cast<const unsigned char*>(buf);
        std::vector<unsigned char> page(g.writesize);
        size_t done = 0;
        while (done < len) {
            off_t at = pos + (off_t)done;
            int err = 0;
            // The bad-block test comes first, so a refused page neither counts as an operation nor
            // reaches the power-cut check. The page's present content is then read, as programming
            // depends on it.
            if (s.bad.count((int)(at / g.erasesize)))
                err = EIO;
            else if (!take_operation(s))
                err = EIO;
            else if (pread(m_fd, page.data(), g.writesize, at) != (ssize_t)g.writesize)
                err = EIO;
            if (!err) {
                // Programming only clears bits: a page written twice without an erase is the AND.
                for (uint32_t i = 0; i < g.writesize; i++) page[i] &= in[done + i];
                if (pwrite(m_fd, page.data(), g.writesize, at) != (ssize_t)g.writesize) err = EIO;
            }
            if (err) {
                // Pages already programmed are reported as a short count: if the third 2048-byte
                // page fails, the call returns 4096, and only a failure on the first page gives
                // -1.
                if (done) break;
                errno = err;
                return -1;
            }
            done += g.writesize;
        }
        // pread and pwrite leave the file position alone, so it is moved here past the finished
        // pages.
        lseek(m_fd, pos + (off_t)done, SEEK_SET);
        return (ssize_t)done;
    }

    int Ioctl(unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        MtdState& s = states()[m_key];
        const sim_mtd_geometry_t& g = s.geometry;
        uint64_t size = (uint64_t)g.erasesize * g.blocks;
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (request == MEMGETINFO) {
            mtd_info_user info;
            memset(&info, 0, sizeof info);
            info.type = MTD_NANDFLASH;
            info.flags = MTD_WRITEABLE;
            info.size = (uint32_t)size;
            info.erasesize = g.erasesize;
            info.writesize = g.writesize;
            info.oobsize = 64;
            memcpy(arg, &info, sizeof info);
            return 0;
        }
        if (request == MEMGETBADBLOCK) {
            int64_t offset;
            memcpy(&offset, arg, sizeof offset);
            if (!g.badblock_check) {
                errno = EOPNOTSUPP;
                return -1;
            }
            if (offset < 0 || (uint64_t)offset >= size) {
                errno = EINVAL;
                return -1;
            }
            return s.bad.count((int)(offset / g.erasesize)) ? 1 : 0;
        }
        if (request == MEMERASE) {
            erase_info_user e;
            memcpy(&e, arg, sizeof e);
            // Only whole blocks inside the device can be erased; the sum is taken in 64 bits so
            // that a large start and length cannot wrap past the limit.
            if (e.start % g.erasesize || e.length % g.erasesize || e.length == 0 ||
                (uint64_t)e.start + e.length > size) {
                errno = EINVAL;
                return -1;
            }
            std::vector<unsigned char> erased(g.erasesize, 0xFF);
            // Each block is a separate operation: start 131072 with length 262144 erases blocks 1
            // and 2 and counts two. A failure stops the loop, and the blocks before it stay
            // erased.
            for (uint32_t at = e.start; at < e.start + e.length; at += g.erasesize) {
                if (s.bad.count((int)(at / g.erasesize)) || !take_operation(s) ||
                    pwrite(m_fd, erased.data(), erased.size(), at) != (ssize_t)erased.size()) {
                    errno = EIO;
                    return -1;
                }
            }
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }

private:
    std::string m_key;
};

std::unique_ptr<CBspDevice> open_mtd(const char* logical, int flags) {
    std::string path = image_path(logical);
    if (path.empty()) {
        errno = EACCES;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        MtdState& s = states()[path];
        struct stat st;
        if (stat(path.c_str(), &st) < 0) {
            if (create_image(path, s.geometry) < 0) return nullptr;
        } else {
            // The image's size gives the number of blocks (it may have been made by another process).
            s.geometry.blocks = (uint32_t)(st.st_size / s.geometry.erasesize);
        }
    }
    int mode = flags & O_ACCMODE;
    // A write-only open still needs read access, because Write reads each page before programming
    // it.
    int fd = open(path.c_str(), (mode == O_RDONLY ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<CBspDevice>(new CSimMtd(fd, path));
}
}  // namespace

void sim_mtd_register() {
    bsp_register_device("/dev/mtd6", open_mtd);
}

int sim_mtd_setup(const char* logical, const sim_mtd_geometry_t& geometry) {
    std::string path = image_path(logical);
    // An erase block must hold a whole number of pages, for example 131072 / 2048 = 64.
    if (path.empty() || geometry.erasesize == 0 || geometry.writesize == 0 ||
        geometry.erasesize % geometry.writesize) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    MtdState& s = states()[path];
    // Starting from a fresh state also turns off the read fault and zeroes the operation count.
    s = MtdState();
    s.geometry = geometry;
    return create_image(path, geometry);
}

void sim_mtd_mark_bad(const char* logical, int block, bool bad) {
    std::lock_guard<std::mutex> lock(g_mutex);
    MtdState& s = states()[image_path(logical)];
    if (bad)
        s.bad.insert(block);
    else
        s.bad.erase(block);
}

void sim_mtd_fail_reads(const char* logical, bool fail) {
    std::lock_guard<std::mutex> lock(g_mutex);
    states()[image_path(logical)].fail_reads = fail;
}

int sim_mtd_operations(const char* logical) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return states()[image_path(logical)].operations;
}

void sim_mtd_reset() {
    // Image files stay on disk; a later open takes its block count from their size again, with the
    // default erase size.
    std::lock_guard<std::mutex> lock(g_mutex);
    states().clear();
}
