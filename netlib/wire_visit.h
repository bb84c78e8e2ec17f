// Field visitors of the fleet protocols' wire records. A protocol describes each record once, as
// a function `visit(V& v, Record& r)` that hands every field to the visitor in wire order
// (v.byte, v.Bool, v.shrt, v.enm, v.i32, v.i64, v.dbl, v.str, v.bin, v.rec for a nested record,
// v.list for a counted array); these visitors turn that one description into initialize,
// destroy, write (a null destination measures) and read.
//
// `visit` is found by argument-dependent lookup when a visitor is instantiated, so a protocol
// declares its `visit` overloads in the namespace of its records, before it instantiates a
// visitor. Optional payloads (a command's argument chosen by its code) test kAllPayloads:
// initialize and destroy walk every payload, the wire visitors only the one that travels.
#pragma once

#include <stdlib.h>

#include "rpc_wire.h"

namespace wire {

// Longest array the 16-bit count field carries.
constexpr int WIRE_ARRAY_MAX = 32767;

#define WIRE_SCALARS(X)                                                                        \
    X(byte, unsigned char, byte) X(Bool, int, Bool) X(shrt, short, short) X(enm, int, enum) \
    X(i32, int, int) X(i64, long long, int64) X(dbl, double, double)

// Plain values are owned by nobody: initialize and destroy leave them as they are.
struct SkipScalars {
#define WIRE_SKIP(method, type, primitive) \
    void method(type&) {}
    WIRE_SCALARS(WIRE_SKIP)
#undef WIRE_SKIP
};

// Sets owned pointers to null and lengths and counts to 0; plain values stay as they are.
struct InitVisitor : SkipScalars {
    static constexpr bool kAllPayloads = true;
    void str(char*& text) { text = nullptr; }
    void bin(int& length, char*& bytes) {
        length = 0;
        bytes = nullptr;
    }
    template <class T>
    void rec(T& r) {
        visit(*this, r);
    }
    template <class T>
    void list(int& count, T*& items) {
        count = 0;
        items = nullptr;
    }
};

// Releases what the record owns and leaves it as initialized, so a second destroy is harmless.
struct DestroyVisitor : SkipScalars {
    static constexpr bool kAllPayloads = true;
    void str(char*& text) {
        free(text);
        text = nullptr;
    }
    void bin(int& length, char*& bytes) {
        free(bytes);
        length = 0;
        bytes = nullptr;
    }
    template <class T>
    void rec(T& r) {
        visit(*this, r);
    }
    template <class T>
    void list(int& count, T*& items) {
        for (int i = 0; items && i < count; i++) visit(*this, items[i]);
        free(items);
        count = 0;
        items = nullptr;
    }
};

// Writes (or with a null destination measures); stops at the first failing field and keeps its
// result.
struct WriteVisitor {
    static constexpr bool kAllPayloads = false;
    char* dst;
    int room;
    int total = 0;
    int error = 0;

    template <class F>
    void put(F emit) {
        if (error) return;
        int n = emit(dst ? dst + total : nullptr, room - total);
        if (n < 0)
            error = n;
        else
            total += n;
    }
#define WIRE_WRITE(method, type, primitive)                                   \
    void method(type& v) {                                                    \
        put([&](char* d, int r) { return primitive##_to_buffer(d, r, v); }); \
    }
    WIRE_SCALARS(WIRE_WRITE)
#undef WIRE_WRITE
    void str(char*& text) {
        put([&](char* d, int r) { return string_to_buffer(d, r, text); });
    }
    void bin(int& length, char*& bytes) {
        put([&](char* d, int r) { return bin_to_buffer(d, r, bytes, length); });
    }
    template <class T>
    void rec(T& r) {
        visit(*this, r);
    }
    // The count travels as a short: a longer array is refused rather than sent with a count
    // that the reader would take as negative.
    template <class T>
    void list(int& count, T*& items) {
        if (error) return;
        if (count > WIRE_ARRAY_MAX || (count > 0 && !items)) {
            error = -1;
            return;
        }
        short n = (short)(count > 0 ? count : 0);
        shrt(n);
        for (int i = 0; i < n && !error; i++) visit(*this, items[i]);
    }
    int result() const { return error ? error : total; }
};

// Reads into an initialized record; stops at the first failing field and keeps its result.
struct ReadVisitor {
    static constexpr bool kAllPayloads = false;
    const char* src;
    int avail;
    int total = 0;
    int error = 0;

    template <class F>
    void get(F read) {
        if (error) return;
        int n = read(src + total, avail - total);
        if (n < 0)
            error = n;
        else
            total += n;
    }
#define WIRE_READ(method, type, primitive)                                               \
    void method(type& v) {                                                               \
        get([&](const char* s, int a) { return primitive##_from_buffer(s, a, &v); }); \
    }
    WIRE_SCALARS(WIRE_READ)
#undef WIRE_READ
    void str(char*& text) {
        get([&](const char* s, int a) { return string_from_buffer(s, a, &text); });
    }
    void bin(int& length, char*& bytes) {
        get([&](const char* s, int a) { return bin_from_buffer(s, a, &bytes, &length); });
    }
    template <class T>
    void rec(T& r) {
        visit(*this, r);
    }
    template <class T>
    void list(int& count, T*& items) {
        if (error) return;
        // What the array held before goes first, so reading twice into one record leaks nothing.
        DestroyVisitor old;
        old.list(count, items);
        short n = 0;
        shrt(n);
        if (error) return;
        // No records for a count of 0 or below: the count is kept as 0 so that nothing walks it.
        if (n <= 0) return;
        // Every record is initialized before any is read, so destroy can release an array that
        // a short body cut in the middle.
        T* array = static_cast<T*>(calloc((size_t)n, sizeof(T)));
        if (!array) {
            error = -1;
            return;
        }
        InitVisitor init;
        for (int i = 0; i < n; i++) visit(init, array[i]);
        count = n;
        items = array;
        for (int i = 0; i < n && !error; i++) visit(*this, array[i]);
    }
    int result() const { return error ? error : total; }
};

}  // namespace wire

#undef WIRE_SCALARS
