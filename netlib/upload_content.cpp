/*
 * Collects upload contents in memory, as a string or as a malloc'ed blob. Failure and "nothing
 * there" both come back empty, and the log tells some of the cases apart.
 */
#include "upload_content.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "mdt_reader.h"
#include "rpc_wire.h"

void wire_fill_blob(const std::string& content, int* length, char** data) {
    *length = 0;
    *data = nullptr;
    if (content.empty()) return;
    *data = static_cast<char*>(malloc(content.size()));
    // Length is still 0 here, so a failed allocation looks like an empty blob.
    if (!*data) return;
    memcpy(*data, content.data(), content.size());
    *length = static_cast<int>(content.size());
}

std::string upload_read_file(const char* path) {
    std::string content;
    if (file_read_all(path, &content, WIRE_BIN_MAX) != 0) {
        LOG_E("%s not readable, sent empty\n", path);
        content.clear();
    }
    return content;
}

std::string upload_mdt_window(const char* root, long t0, int d, int folders, int key_only, char* name) {
    name[0] = '\0';
    std::string content;
    const int fd = bsp_open("/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? bsp_fdopen(fd, "w+b") : nullptr;
    // Once bsp_fdopen succeeds the stream owns the descriptor and fclose ends both; just a failed
    // bsp_fdopen leaves it to be closed here.
    if (fd >= 0 && !f) bsp_close(fd);
    if (!f) {
        LOG_E("no temporary file for the media extract\n");
        return content;
    }
    if (root)
        BuildMdtFile(root, t0, d, f, name, folders, key_only);
    else
        BuildMdtFile(t0, d, f, name, folders, key_only);
    fflush(f);
    // The write position BuildMdtFile left is taken as the size; 0 means nothing was found.
    const long size = ftell(f);
    if (size > 0 && size <= WIRE_BIN_MAX && fseek(f, 0, SEEK_SET) == 0) {
        content.resize(static_cast<size_t>(size));
        // A short read drops everything, so no truncated file is sent.
        if (fread(&content[0], 1, content.size(), f) != content.size()) content.clear();
    } else if (size > WIRE_BIN_MAX) {
        LOG_E("%s mdx %ld byte: too large to send\n", name, size);
    }
    if (!content.empty()) LOG_I("%s mdx %d byte create\n", name, static_cast<int>(content.size()));
    fclose(f);
    return content;
}
