#include "work_name.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"

int work_rename_free(const char* from, const char* stem, const char* ext, std::string* taken) {
    for (int n = 0; n <= WORK_NAME_SUFFIX_MAX; ++n) {
        std::string name = stem;
        if (n) name += "_" + std::to_string(n);
        name += ext;
        // The rename itself decides whether the name is free: a name that cannot be looked at
        // (an I/O error) is never taken as free and replaced. The name is kept on the card before
        // the caller goes on (sends the file, counts it queued); a folder not flushed is logged.
        if (file_rename_durable(from, name.c_str(), FILE_RENAME_NOREPLACE) >= 0) {
            if (taken) *taken = name;
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int work_put_free(const char* part, const void* data, size_t len, const char* stem, const char* ext,
                  std::string* taken) {
    const int fd = bsp_open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return WORK_PUT_CREATE;
    const char* p = static_cast<const char*>(data);
    size_t left = len;
    int err = 0;
    while (left > 0) {
        const ssize_t n = bsp_write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 && errno ? errno : EIO;
            break;
        }
        p += n;
        left -= (size_t)n;
    }
    // Synced before the rename: the cards run without synchronous writes.
    if (!err && bsp_fsync(fd) != 0) err = errno ? errno : EIO;
    if (bsp_close(fd) != 0 && !err) err = errno ? errno : EIO;
    int rc = 0;
    if (err) {
        rc = WORK_PUT_WRITE;
    } else if (work_rename_free(part, stem, ext, taken) != 0) {
        err = errno ? errno : EIO;
        rc = WORK_PUT_NAME;
    }
    if (rc) {
        bsp_unlink(part);
        errno = err;
    }
    return rc;
}

int queued_file_open(const char* path, const char* mode, FILE** stream) {
    *stream = bsp_fopen(path, mode);
    if (*stream) return QUEUED_FILE_OPEN;
    const int err = errno;
    if (err == ENOENT) {
        LOG_E("%s is gone, skipped\n", path);
        return QUEUED_FILE_GONE;
    }
    LOG_E("%s open error (%s), kept for a later pass\n", path, strerror(err));
    errno = err;
    return QUEUED_FILE_KEPT;
}

bool queued_file_read_failed(FILE* stream, const char* path) {
    if (!stream || !ferror(stream)) return false;
    LOG_E("%s read error, kept for a later pass\n", path);
    return true;
}
