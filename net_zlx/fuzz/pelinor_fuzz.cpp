// Fuzz entry for the readers of the Pelinor records the client takes from the network. Built as
// a libFuzzer target with clang; the unit tests replay the seed corpus in corpus/ through it.
//
// The first byte picks the reader (0: the initialize answer, 1: an event upload with its picture
// list); the rest is the body. Whatever the bytes, the reader either fails, or consumes a
// prefix that writes back to a record of the same size which reads back to the same bytes.
// Every failure and every success releases all it took (the sanitizers see any leak).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "pelinor_records.h"

namespace {

template <class T>
int check(const char* src, int n, void (*init)(T*), void (*destroy)(T*), int (*read)(const char*, int, T*),
          int (*put)(char*, int, const T*)) {
    T r;
    init(&r);
    int used = read(src, n, &r);
    if (used >= 0) {
        int size = put(nullptr, 0, &r);
        if (size != used) abort();
        std::vector<char> out((size_t)size + 1);
        if (put(out.data(), size, &r) != size) abort();
        T again;
        init(&again);
        if (read(out.data(), size, &again) != size) abort();
        std::vector<char> out2((size_t)size + 1);
        if (put(out2.data(), size, &again) != size || memcmp(out.data(), out2.data(), (size_t)size) != 0) abort();
        destroy(&again);
    }
    destroy(&r);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const char* src = reinterpret_cast<const char*>(data + 1);
    const int n = (int)size - 1;
    switch (data[0] % 2) {
        case 0:
            return check<GetSetupAndCommandResponse>(src, n, GetSetupAndCommandResponse_initialize,
                                                     GetSetupAndCommandResponse_destroy,
                                                     GetSetupAndCommandResponse_from_buffer,
                                                     GetSetupAndCommandResponse_to_buffer);
        default:
            return check<UploadEventDataRequest>(src, n, UploadEventDataRequest_initialize,
                                                 UploadEventDataRequest_destroy, UploadEventDataRequest_from_buffer,
                                                 UploadEventDataRequest_to_buffer);
    }
}
