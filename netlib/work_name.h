// Names of the network programs' work files: a file moved into place takes its stem's name, or
// the first free "<stem>_N" (N = 1..999), and never replaces a file already there (a local second
// seen twice when daylight saving ends or the clock steps back, a file still being sent).
#pragma once

#include <stdio.h>

#include <string>

// Highest suffix a work name takes; past it the file is refused.
constexpr int WORK_NAME_SUFFIX_MAX = 999;

// Moves `from` to "<stem><ext>" or the first free "<stem>_N<ext>"; the name taken goes to
// `taken` (optional), its folder flushed so a power cut cannot undo the move once the caller
// acted on it (a flush that failed is logged, the move still counts). 0 on success; -1 when
// every name is taken (errno EEXIST) or the rename failed (its errno): `from` is then left where
// it is.
int work_rename_free(const char* from, const char* stem, const char* ext, std::string* taken = nullptr);

// Writes a work file made whole in memory: `data` goes to the temporary name `part` (created or
// emptied) in one write, is synced, and the file takes "<stem><ext>" or the next free name
// (work_rename_free). A slow card thus costs a file a few of its slow calls (the write, the
// sync, the folder's flush), whatever its size. 0 with the name in `taken`; otherwise nothing is
// left under either name and errno is set: WORK_PUT_CREATE the part could not be made,
// WORK_PUT_WRITE its write, sync or close failed, WORK_PUT_NAME no name was free or the rename
// failed.
enum { WORK_PUT_CREATE = -1, WORK_PUT_WRITE = -2, WORK_PUT_NAME = -3 };
int work_put_free(const char* part, const void* data, size_t len, const char* stem, const char* ext,
                  std::string* taken = nullptr);

// Opening a queued file (a work file, a drive batch, an outbox mail or SMS) to send it. Only a
// file that no longer exists counts as sent; a passing failure (no descriptor or memory left, a
// card read error) must never lose data that did not go up.
enum {
    QUEUED_FILE_OPEN = 0,  // `*stream` is open
    QUEUED_FILE_GONE = 1,  // ENOENT: it counts as sent, no call
    QUEUED_FILE_KEPT = 2,  // any other failure: the file stays for a later pass
};
// Opens `path` with `mode` (bsp_fopen) and logs a failure; one of the results above.
int queued_file_open(const char* path, const char* mode, FILE** stream);
// After a queued file was read (before it is sent): true, logged, when a read failed (an I/O
// error, not the file's end), so the reader keeps the file for a later pass instead of sending
// what it read. A file that is only short or damaged reads to its end and keeps its handling.
bool queued_file_read_failed(FILE* stream, const char* path);
