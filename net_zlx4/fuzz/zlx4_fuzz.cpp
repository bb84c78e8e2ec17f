// Fuzz entry for the readers of the version 4 records that come from the network: the answers
// and the server commands' arguments (and two requests with picture arrays). Built as a
// libFuzzer target with clang; the unit tests replay the seed corpus in corpus/ through it.
//
// The first byte picks the reader (see kReaders); the rest is the body. Whatever the bytes, the
// reader fails or consumes at most what it was given; what it read writes back to bytes that
// read again in full and write back the same (a text without its NUL, or with one inside, is
// normalised by the first round). Every failure and success releases all it took (the
// sanitizers see any leak).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zlx4_records.h"

using namespace zlx4;

namespace {

template <class T>
std::vector<char> write_all(const T& r, int (*put)(char*, int, const T*)) {
    const int size = put(nullptr, 0, &r);
    if (size < 0) abort();
    std::vector<char> out((size_t)size + 1);
    if (put(out.data(), size, &r) != size) abort();
    out.resize((size_t)size);
    return out;
}

template <class T>
int check(const char* src, int n, void (*init)(T*), void (*destroy)(T*), int (*read)(const char*, int, T*),
          int (*put)(char*, int, const T*)) {
    T r;
    init(&r);
    const int used = read(src, n, &r);
    if (used > n) abort();
    if (used >= 0) {
        const std::vector<char> once = write_all(r, put);
        T again;
        init(&again);
        if (read(once.data(), (int)once.size(), &again) != (int)once.size()) abort();
        if (write_all(again, put) != once) abort();
        destroy(&again);
    }
    destroy(&r);
    return 0;
}

#define ZLX4_CHECK(T)                                                                            \
    [](const char* s, int n) {                                                                   \
        return check<T>(s, n, T##_initialize, T##_destroy, T##_from_buffer, T##_to_buffer); \
    }

typedef int (*reader_check)(const char*, int);
const reader_check kReaders[] = {
    ZLX4_CHECK(InitializeResponse),       // 0
    ZLX4_CHECK(UploadDriveDataResponse),  // 1: every other answer is the command alone
    ZLX4_CHECK(ServerCheckResponse),      // 2
    ZLX4_CHECK(ZLX_NETCONFIG),            // 3
    ZLX4_CHECK(CMDDATA_ALARMOUTCTRL),     // 4
    ZLX4_CHECK(CMDDATA_MANUALBACKUP),     // 5
    ZLX4_CHECK(CMDDATA_MANUALBACKUP2),    // 6
    ZLX4_CHECK(CMDDATA_DOWNLOADSETTING),  // 7
    ZLX4_CHECK(CMDDATA_DOWNLOADFW),       // 8
    ZLX4_CHECK(CMDDATA_GOTOVIDEO),        // 9
    ZLX4_CHECK(CMDDATA_SEVERNOTITXT),     // 10
    ZLX4_CHECK(UploadSnapshotRequest),    // 11
    ZLX4_CHECK(UploadEventRequest),       // 12
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const size_t count = sizeof kReaders / sizeof kReaders[0];
    return kReaders[data[0] % count](reinterpret_cast<const char*>(data + 1), (int)size - 1);
}
