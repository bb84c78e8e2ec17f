/*
 * Converts times and 60-byte id fields between their record and text forms, and builds the heap
 * memory a request owns. Texts and released blocks come from malloc, so their owner must use
 * free().
 */
#include "upload_data.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "utf_conv.h"

void fill_datetime(time_t t, pelinor_datetime* out) {
    struct tm tm_local;
    localtime_r(&t, &tm_local);
    out->year = static_cast<short>(tm_local.tm_year + 1900);
    out->month = static_cast<unsigned char>(tm_local.tm_mon + 1);
    out->day = static_cast<unsigned char>(tm_local.tm_mday);
    out->hour = static_cast<unsigned char>(tm_local.tm_hour);
    out->minute = static_cast<unsigned char>(tm_local.tm_min);
    out->second = static_cast<unsigned char>(tm_local.tm_sec);
    out->dst = tm_local.tm_isdst > 0 ? 1 : 0;
    // tm_gmtoff is in seconds, the field in minutes: UTC+9 gives 32400 / 60 = 540.
    out->gmt_offset = static_cast<short>(tm_local.tm_gmtoff / 60);
}

bool read_exact(FILE* f, void* out, size_t n) { return n == 0 || fread(out, 1, n, f) == n; }

long stream_size(FILE* f) {
    // Leaves the read position alone; bytes still in the stdio buffer are not counted.
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return 0;
    return static_cast<long>(st.st_size);
}

void replace_text(char** field, const char* text) {
    // The old text goes first, so `text` must not point into it.
    free(*field);
    *field = strdup(text ? text : "");
}

std::string utf16_id(const uint8_t* raw60) {
    unsigned short wide[30];
    memcpy(wide, raw60, sizeof wide);
    char out[64];
    wcs_to_utfs(out, sizeof out, wide, 30);
    return out;
}

std::string text_id(const uint8_t* raw60) {
    const void* end = memchr(raw60, 0, 60);
    // An id filling all 60 bytes has no zero, hence the fallback length.
    return std::string(reinterpret_cast<const char*>(raw60),
                       end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - raw60) : 60);
}

void put_utf16_id(uint8_t* out60, const char* text) {
    unsigned short wide[30] = {};
    utfs_to_wcs(wide, 30, text);
    memcpy(out60, wide, sizeof wide);
}

void CUploadBlock::append(const void* p, size_t n) {
    // room() may move the buffer, so `p` must not point into this block.
    memcpy(room(n), p, n);
    commit(n);
}

char* CUploadBlock::release(int* length) {
    *length = 0;
    // Null with length 0 means either an empty block or a failed malloc.
    if (m_used == 0) return nullptr;
    char* out = static_cast<char*>(malloc(m_used));
    if (!out) return nullptr;
    memcpy(out, m_data.data(), m_used);
    *length = static_cast<int>(m_used);
    return out;
}
