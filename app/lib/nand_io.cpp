/*
 * Stores a record as several copies, one per erase block, at the start of an MTD device. Write
 * erases and rewrites the blocks one after another, and Read picks the best copy it can find. Both
 * open the device for the call, get its geometry through OpenWithInfo and close it again, while
 * EraseOffset and IoBlock work on the descriptor already open. m_erase_failures carries failed
 * erases from EraseOffset to Write, since the return value does not show them.
 */
#include "nand_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "board.h"
#include "dr_log.h"

namespace {
const char kErase[] = "EraseOffset";

int get_info(int fd, mtd_info_user* info) {
    memset(info, 0, sizeof *info);
    if (bsp_ioctl(fd, MEMGETINFO, info) < 0) return -1;
    // A geometry without blocks or pages cannot be walked.
    if (info->erasesize == 0 || info->writesize == 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int copies(const mtd_info_user& info) {
    // The device can hold fewer blocks than kCopies; then each block gets one copy.
    unsigned n = info.size / info.erasesize;
    return n < (unsigned)CNandIo::kCopies ? (int)n : CNandIo::kCopies;
}

// Bad-block answer for the block at `offset`: 1 bad, 0 good, -1 the check failed, -2 the check
// is not available (EOPNOTSUPP).
int bad_block(int fd, uint32_t offset) {
    // The request takes a pointer to a 64-bit offset, so the 32-bit value is widened first.
    int64_t at = offset;
    int r = bsp_ioctl(fd, MEMGETBADBLOCK, &at);
    if (r > 0) return 1;
    if (r == 0) return 0;
    return errno == EOPNOTSUPP ? -2 : -1;
}

bool all_erased(const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) return false;
    for (unsigned char b : bytes)
        if (b != 0xFF) return false;
    return true;
}
}  // namespace

// The path is duplicated, so the object owns its copy. A null path leaves m_path null, which Open
// refuses.
CNandIo::CNandIo(char const* path) : m_path(path ? strdup(path) : nullptr), m_fd(-1) {
    if (!m_path) LOG_E("failed to strup()\n");
}

CNandIo::~CNandIo() {
    Close();
    free(m_path);
}

int CNandIo::Open() {
    if (!m_path) return -1;
    m_fd = bsp_open(m_path, O_RDWR | O_SYNC | O_CLOEXEC);
    if (m_fd < 0) {
        LOG_E("%s: %s\n", m_path, strerror(errno));
        m_fd = -1;
        return -1;
    }
    return 0;
}

void CNandIo::Close() {
    if (m_fd >= 0) bsp_close(m_fd);
    m_fd = -1;
}

int CNandIo::OpenWithInfo(mtd_info_user* info) {
    if (Open() < 0) return -1;
    if (get_info(m_fd, info) < 0) {
        LOG_E("%s: unable to get MTD device info\n", m_path);
        // Nothing stays open after a failure, so Read and Write can return at once.
        Close();
        return -1;
    }
    return 0;
}

// Ranks the copies: the first one accept approves wins, then the first complete one it rejected,
// then an erased one. Without accept, the first complete copy that is not erased wins. data is
// written only on success.
int CNandIo::Read(unsigned char* data, int size, Accept accept) {
    mtd_info_user info;
    if (!data || size < 0 || OpenWithInfo(&info) < 0) return -1;
    std::vector<unsigned char> copy((size_t)size), fallback, erased;
    bool found = false;
    for (int block = 0; block < copies(info) && !found; block++) {
        // A failed read may leave part of a block in copy, but copy is judged only after a full
        // read has replaced it.
        if (IoBlock(&info, 0, block, copy.data(), size) != size) continue;
        // An erased copy is what a power cut in the middle of an update leaves: it is the record
        // only when no copy holds anything else (fresh flash). Taken for the record, it would
        // be written back over every sound copy at the next update.
        if (all_erased(copy)) {
            if (erased.empty()) erased = copy;
        } else if (!accept || accept(copy.data(), size)) {
            found = true;
        } else if (fallback.empty()) {
            fallback = copy;  // complete, but not a sound record
        }
    }
    if (!found && !fallback.empty()) copy = fallback, found = true;
    if (!found && !erased.empty()) copy = erased, found = true;
    if (found) memcpy(data, copy.data(), (size_t)size);
    Close();
    return found ? 0 : -1;
}

int CNandIo::Write(unsigned char* data, int size) {
    mtd_info_user info;
    if (!data || size < 0 || OpenWithInfo(&info) < 0) return -1;
    // One good copy is enough for success, so 0 does not mean that every block was written.
    int result = -1;
    // One block at a time: a power loss spoils at most the copy being written.
    for (int block = 0; block < copies(info); block++) {
        int start = (int)(block * info.erasesize);
        // The range spans exactly one block. For a bad block EraseOffset skips the erase and still
        // returns 0 with no failures; IoBlock then finds the block bad itself and refuses the
        // write.
        if (EraseOffset(start, start + (int)info.erasesize) < 0 || m_erase_failures) continue;
        if (IoBlock(&info, 1, block, data, size) == size) result = 0;
    }
    Close();
    return result;
}

// Returns -1 only when the walk cannot go on. A block that fails to erase is counted in
// m_erase_failures and the walk continues, so callers must look at both.
int CNandIo::EraseOffset(int start, int end) {
    m_erase_failures = 0;
    if (m_fd < 0) {
        LOG_E("%s: %s: %s\n", kErase, m_path ? m_path : "", strerror(EBADF));
        return -1;
    }
    mtd_info_user info;
    if (get_info(m_fd, &info) < 0) {
        LOG_E("%s: %s: unable to get MTD device info\n", kErase, m_path);
        return -1;
    }
    // A reversed range starts at 0, and an end of 0 means the end of the device. A call with
    // (0x40000, 0) therefore erases the whole device, bad blocks aside.
    if (start > end) start = 0;
    if (end == 0) end = (int)info.size;
    if (start < 0) start = 0;
    bool check = true;
    // A 64-bit offset cannot overflow when the last step goes past end.
    for (long long offset = start; offset < end; offset += info.erasesize) {
        if (check) {
            int bad = bad_block(m_fd, (uint32_t)offset);
            if (bad == 1) {
                printf("\nSkipping bad block at 0x%08x\n", (unsigned)offset);
                fflush(stdout);
                continue;
            }
            if (bad == -1) {
                LOG_E("\n%s: %s: MTD get bad block failed: %s\n", kErase, m_path, strerror(errno));
                return -1;
            }
            // Without a bad-block check, NAND is refused, because a blind erase can wipe the
            // factory's bad-block marks. Other flash types go on, and the question is not asked
            // again for later blocks.
            if (bad == -2) {
                check = false;
                if (info.type == MTD_NANDFLASH) {
                    LOG_E("%s: %s: Bad block check not available\n", kErase, m_path);
                    return -1;
                }
            }
        }
        erase_info_user erase = {(uint32_t)offset, info.erasesize};
        if (bsp_ioctl(m_fd, MEMERASE, &erase) < 0) {
            LOG_E("\n%s: %s: MTD Erase failure: %s\n", kErase, m_path, strerror(errno));
            m_erase_failures++;
        }
    }
    return 0;
}

// Returns size only when the whole record was transferred, otherwise -1. The caller's data must
// hold size bytes; the page buffer serves only to pad the last page of a write.
int CNandIo::IoBlock(mtd_info_user* info, int write, int block, unsigned char* data, int size) {
    if (m_fd < 0) {
        LOG_E("device is not opened\n");
        return -1;
    }
    if (!info || !data || size < 0 || block < 0 || info->writesize == 0) return -1;
    unsigned char* page = static_cast<unsigned char*>(malloc(info->writesize));
    if (!page) {
        printf("unable to get memory");
        return -1;
    }
    int result = -1;
    long long offset = (long long)block * info->erasesize;
    int bad = bad_block(m_fd, (uint32_t)offset);
    if (bad == 1) {
        printf("Skipping bad block at 0x%08x\n", (unsigned)offset);
        fflush(stdout);
    } else if (bad == -1) {
        LOG_E("MTD get bad block failed: %s\n", strerror(errno));
    } else if (bad == -2 && info->type == MTD_NANDFLASH) {
        LOG_E("Bad block check not available\n");
    } else if (lseek(m_fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
        LOG_E("failed to lseek(%lld).\n", offset);
    } else {
        int done = 0;
        int pagesize = (int)info->writesize;
        while (done < (int)info->erasesize && done < size) {
            int left = size - done;
            ssize_t r;
            if (write) {
                // NAND is programmed in whole pages, so the tail is padded with zeros. With 5000
                // bytes and 2048-byte pages, two full pages leave 904 bytes; they go out with 1144
                // zeros, and r is cut back from 2048 to 904 so that done ends at exactly 5000.
                if (left < pagesize) {
                    memset(page, 0, (size_t)pagesize);
                    memcpy(page, data + done, (size_t)left);
                    r = bsp_write(m_fd, page, (size_t)pagesize);
                    if (r > left) r = left;  // the padding is not part of the record
                } else {
                    r = bsp_write(m_fd, data + done, (size_t)pagesize);
                }
            } else {
                r = bsp_read(m_fd, data + done, (size_t)(left < pagesize ? left : pagesize));
            }
            // A transfer of 0 bytes must end the loop too, or it would never finish.
            if (r <= 0) break;
            done += (int)r;
        }
        if (done == size) result = size;
    }
    free(page);
    return result;
}
