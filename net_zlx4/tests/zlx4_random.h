// Test side: every record's operations reached by its type, and a filler of random values.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <random>

#include "zlx4_fields.h"
#include "zlx4_records.h"

namespace zlx4_test {

using namespace zlx4;

// The four operations of each record, reached by its type.
template <class T>
struct Ops;
// Token pasting builds the function names: OPS(ZLX_GPS) makes Ops<ZLX_GPS>, whose init calls
// ZLX_GPS_initialize. The general template is only declared, so using Ops with a record missing
// from both lists fails to compile.
#define OPS(T)                                                                                    \
    template <>                                                                                   \
    struct Ops<T> {                                                                               \
        static void init(T* r) { T##_initialize(r); }                                             \
        static void destroy(T* r) { T##_destroy(r); }                                            \
        static int write(char* d, int room, const T* r) { return T##_to_buffer(d, room, r); }     \
        static int read(const char* s, int avail, T* r) { return T##_from_buffer(s, avail, r); } \
    };
#define CALL_OPS(OP) OPS(OP##Request) OPS(OP##Response)
ZLX4_FOR_EACH_VALUE_RECORD(OPS)
ZLX4_FOR_EACH_CALL(CALL_OPS)
#undef OPS
#undef CALL_OPS

// Fills a record with random values that the wire carries unchanged (enums within 16 bits,
// Bools within 8), nulls and empty texts included.
struct RandomVisitor {
    static constexpr bool kAllPayloads = false;
    std::mt19937& g;

    void byte(unsigned char& v) { v = (unsigned char)g(); }
    void Bool(int& v) { v = (int)(g() & 0xFF); }
    void shrt(short& v) { v = (short)g(); }
    // Narrowing to short first keeps the value within -32768..32767, the range a 16-bit enum reads
    // back as.
    void enm(int& v) { v = (short)g(); }
    void i32(int& v) { v = (int)g(); }
    void i64(long long& v) { v = (long long)(((unsigned long long)g() << 32) | g()); }
    void dbl(double& v) {
        // Any bit pattern can come up, NaN included, so compare encoded bytes after a round trip,
        // not the doubles.
        unsigned long long bits = ((unsigned long long)g() << 32) | g();
        memcpy(&v, &bits, sizeof v);
    }
    void str(char*& text) {
        // 0 leaves null, 1 makes an empty text, 2 and 3 make 0 to 39 characters.
        const unsigned pick = g() % 4;
        if (pick == 0) return;  // null
        const size_t n = pick == 1 ? 0 : g() % 40;
        text = static_cast<char*>(malloc(n + 1));
        // Characters run from 1 to 255; a zero would end the text before n.
        for (size_t i = 0; i < n; i++) text[i] = (char)(1 + g() % 255);
        text[n] = 0;
    }
    void bin(int& length, char*& bytes) {
        if (g() % 3 == 0) return;  // empty, null
        length = 1 + (int)(g() % 300);
        bytes = static_cast<char*>(malloc((size_t)length));
        for (int i = 0; i < length; i++) bytes[i] = (char)g();
    }
    template <class T>
    void rec(T& r) {
        visit(*this, r);
    }
    template <class T>
    void list(int& count, T*& items) {
        count = (int)(g() % 4);
        if (count == 0) return;
        // Zeroed memory matters: str and bin return without touching a pointer they leave null.
        items = static_cast<T*>(calloc((size_t)count, sizeof(T)));
        for (int i = 0; i < count; i++) visit(*this, items[i]);
    }
};

// The record must be initialized first, since null picks leave fields as they were. Its destroy
// then releases what was allocated here.
template <class T>
void random_fill(T& r, std::mt19937& g) {
    RandomVisitor fill{g};
    visit(fill, r);
}

}  // namespace zlx4_test
