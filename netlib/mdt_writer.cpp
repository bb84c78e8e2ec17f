#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "file_writer.h"

namespace {
bool is_video(const st_FRAME_INFO_V4* r) {
    return rec_u8(r, FRAME_OFF_TYPE) == FRAME_TYPE_VIDEO;
}
bool is_key(const st_FRAME_INFO_V4* r) {
    return rec_u8(r, FRAME_OFF_FRAMETYPE) == FRAME_KEY;
}
uint32_t channel_bit(const st_FRAME_INFO_V4* r) {
    const int ch = rec_u8(r, FRAME_OFF_CHANNEL);
    return ch < 32 ? 1u << ch : 0;
}
}  // namespace

void mdt_section_header(st_FILE_HEADER* fh, const st_FRAME_INFO_V4* first) {
    const uint32_t t = rec_u32(first, FRAME_OFF_TIME);
    time_t tt = (time_t)t;
    struct tm lt;
    memset(&lt, 0, sizeof lt);
    localtime_r(&tt, &lt);
    rec_put_u32(fh, 8, t);
    rec_put_u16(fh, 12, (uint16_t)(int16_t)(lt.tm_gmtoff / 60));
    reinterpret_cast<uint8_t*>(fh)[14] = lt.tm_isdst > 0 ? 1 : 0;
    rec_put_u16(fh, 20, 0);
}

void mdt_file_name(char* name, int size, long t) {
    time_t tt = (time_t)t;
    struct tm lt;
    memset(&lt, 0, sizeof lt);
    localtime_r(&tt, &lt);
    snprintf(name, (size_t)size, "%010d_%04d%02d%02d_%02d%02d%02d_%03d.mdd", 1, lt.tm_year + 1900,
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, 1);
}

// ---- MdtWriter --------------------------------------------------------------------------------

MdtWriter::MdtWriter(FILE* out, int key_only)
    : m_out(out), m_pos(0), m_sections(0), m_key_only(key_only), m_key_mask(0) {
    m_name[0] = 0;
    const long p = out ? ftell(out) : -1;
    if (p > 0) m_pos = p;
}

int MdtWriter::WriteHeader(st_FILE_HEADER* fh, st_DATA_HEADER* dh, st_FRAME_INFO_V4* first) {
    mdt_section_header(fh, first);
    m_pos += (long)fwrite(fh, 1, FILE_HEADER_SIZE, m_out);
    m_pos += (long)fwrite(dh, 1, DATA_HEADER_SIZE, m_out);
    if (m_sections == 0) mdt_file_name(m_name, sizeof m_name, (long)rec_u32(first, FRAME_OFF_TIME));
    m_sections++;
    return 0;
}

int MdtWriter::WriteFrame(st_FRAME_INFO_V4* record, void* data) {
    const uint32_t len = rec_u32(record, FRAME_OFF_LENGTH);
    rec_put_u32(record, FRAME_OFF_OFFSET, (uint32_t)(Tell() + FRAME_INFO_V4_SIZE));
    m_pos += (long)fwrite(record, 1, FRAME_INFO_V4_SIZE, m_out);
    if (len > 0) m_pos += (long)fwrite(data, 1, len, m_out);
    if (is_video(record) && is_key(record)) m_key_mask |= channel_bit(record);
    return 0;
}

long MdtWriter::Tell() {
    return m_pos;
}

int MdtWriter::IsSkip(st_FRAME_INFO_V4* record) {
    if (!is_video(record) || is_key(record)) return 0;
    return (m_key_only || !(m_key_mask & channel_bit(record))) ? 1 : 0;
}

// ---- PreviewWriter ----------------------------------------------------------------------------

PreviewWriter::PreviewWriter(st_FRAME_INFO_V4** slots, int channel_mask)
    : m_slots(slots), m_last_time(-1), m_mask((uint32_t)channel_mask) {}

int PreviewWriter::IsSkip(st_FRAME_INFO_V4* record) {
    return (is_video(record) && is_key(record) && (m_mask & channel_bit(record))) ? 0 : 1;
}

int PreviewWriter::WriteFrame(st_FRAME_INFO_V4* record, void* data) {
    const long t = (long)rec_u32(record, FRAME_OFF_TIME);
    if (m_last_time >= 0 && (t - m_last_time > 2 || m_last_time - t > 2)) return -1;
    if (rec_u8(record, FRAME_OFF_TYPE) == FRAME_TYPE_INFO) return -1;
    const int ch = rec_u8(record, FRAME_OFF_CHANNEL);
    if (ch >= 32 || !(m_mask & (1u << ch))) return 0;  // only wanted channels have slots
    if (m_slots[ch]) return -1;
    const uint32_t len = rec_u32(record, FRAME_OFF_LENGTH);
    uint8_t* block = static_cast<uint8_t*>(malloc((size_t)FRAME_INFO_V4_SIZE + len));
    if (!block) return -1;
    rec_put_u32(record, FRAME_OFF_OFFSET, FRAME_INFO_V4_SIZE);
    m_last_time = t;
    memcpy(block, record, FRAME_INFO_V4_SIZE);
    if (len > 0) memcpy(block + FRAME_INFO_V4_SIZE, data, len);
    m_slots[ch] = reinterpret_cast<st_FRAME_INFO_V4*>(block);
    return 0;
}
