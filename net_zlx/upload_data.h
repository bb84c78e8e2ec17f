// Helpers shared by the drive-data and event-data uploads: reading records out of a work or
// card file, the growing data block of a request, and the id texts of the records.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "pelinor_records.h"

// Local time, daylight-saving flag and UTC offset of `t` as the protocol's date-time.
void fill_datetime(time_t t, pelinor_datetime* out);

// Reads exactly `n` bytes; false at the end of the file or on a short read.
bool read_exact(FILE* f, void* out, size_t n);
// Size of an open file, 0 when unknown.
long stream_size(FILE* f);

// Replaces an owned text of a request with a copy of `text`.
void replace_text(char** field, const char* text);
// A 30-character UTF-16 id (60 bytes) as UTF-8 (64-byte buffer, as the server expects).
std::string utf16_id(const uint8_t* raw60);
// An 8-bit id of at most 60 bytes, up to its terminating zero.
std::string text_id(const uint8_t* raw60);
// Writes `text` as at most 30 UTF-16 characters into 60 bytes (zero-filled).
void put_utf16_id(uint8_t* out60, const char* text);

// The data block of a request: bytes appended at its end, grown as needed. The block is handed
// to the request record (malloc'ed) when the request is filled.
class CUploadBlock {
public:
    explicit CUploadBlock(size_t reserve = 0) { m_data.reserve(reserve); }
    size_t size() const { return m_data.size(); }
    // Room of at least `n` bytes at the end; the pointer is valid until the next call.
    char* room(size_t n) {
        m_data.resize(m_used + n);
        return m_data.data() + m_used;
    }
    // Marks `n` bytes written at room() as used.
    void commit(size_t n) {
        m_used += n;
        m_data.resize(m_used);
    }
    void append(const void* p, size_t n);
    size_t used() const { return m_used; }
    const char* data() const { return m_data.data(); }
    // A malloc'ed copy for a request record (null when empty); sets `length`.
    char* release(int* length);

private:
    std::vector<char> m_data;
    size_t m_used = 0;
};
