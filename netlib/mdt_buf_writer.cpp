/*
 * Packs headers and frames into units of at most kUnitSize bytes in one heap buffer and hands them
 * to the receiver. WriteHeader and WriteFrame make room through TransferData, then append with
 * WriteBuffer, while m_position runs beside the data to give each frame its payload offset.
 * Callers ask IsSkip before a frame and finish with WriteTail. Once a unit is refused, m_failed
 * makes later header, frame and tail calls return -1.
 */
#include <stdlib.h>
#include <string.h>

#include "dr_log.h"
#include "file_writer.h"

namespace {
constexpr int kHeaderPair = FILE_HEADER_SIZE + DATA_HEADER_SIZE;  // 270
}

MdtBufWriter::MdtBufWriter(int video_mask, int audio_mask, int id, IMdtBackup* receiver)
    : m_video_mask((uint32_t)video_mask),
      m_audio_mask((uint32_t)audio_mask),
      m_id(id),
      m_receiver(receiver),
      m_units(0),
      m_key_mask(0),
      m_offset(0),
      m_buffer(static_cast<char*>(malloc(kUnitSize))),
      m_capacity(m_buffer ? kUnitSize : 0),
      m_used(0),
      m_position(0),
      m_have_headers(0),
      m_failed(0) {
    memset(m_fh, 0, sizeof m_fh);
    memset(m_dh, 0, sizeof m_dh);
    if (!m_buffer) LOG_E("MdtBufWriter: no memory for its unit\n");
}

MdtBufWriter::~MdtBufWriter() {
    free(m_buffer);
}

int MdtBufWriter::WriteBuffer(const void* data, int length) {
    // All or nothing: a block that does not fit is not cut but left out with 0, so callers must
    // make room first.
    if (length < 0 || length > FreeSize()) return 0;
    if (length > 0) memcpy(m_buffer + m_used, data, (size_t)length);
    m_used += length;
    return length;
}

int MdtBufWriter::TransferData(int last) {
    if (!m_receiver || m_failed) return -1;
    int r = m_receiver->OnTransferPartialMdt(m_id, m_offset, m_units, last, m_buffer, m_used);
    if (r < 0) {
        m_failed = 1;
        r = -1;
        // The server must learn that the transfer ended: a first unit refused (or stopped by a
        // new command) is followed by one empty last unit. After an accepted unit the refusal
        // alone ends it.
        if (m_units == 0 && !last) m_receiver->OnTransferPartialMdt(m_id, 0, 0, 1, nullptr, 0);
    } else {
        m_units++;
        m_offset += m_used;
    }
    m_used = 0;
    return r;
}

int MdtBufWriter::WriteHeader(st_FILE_HEADER* fh, st_DATA_HEADER* dh, st_FRAME_INFO_V4* first) {
    if (m_failed || !m_buffer) return -1;
    if (FreeSize() < kHeaderPair) {
        const int r = TransferData(0);
        if (r < 0) return -1;
        // A positive answer from the receiver restarts positions at 0 for the next unit; with 0
        // they run on across units.
        if (r > 0) m_position = 0;
    }
    mdt_section_header(fh, first);
    WriteBuffer(fh, FILE_HEADER_SIZE);
    WriteBuffer(dh, DATA_HEADER_SIZE);
    m_position += kHeaderPair;
    // Kept after mdt_section_header has run, so WriteFrame can repeat the pair at the head of a
    // later unit.
    memcpy(m_fh, fh, sizeof m_fh);
    memcpy(m_dh, dh, sizeof m_dh);
    m_have_headers = 1;
    return 0;
}

int MdtBufWriter::WriteFrame(st_FRAME_INFO_V4* record, void* data) {
    if (m_failed || !m_buffer) return -1;
    const uint32_t len = rec_u32(record, FRAME_OFF_LENGTH);
    // A frame larger than a unit can never be sent whole: it is left out rather than sent
    // without its payload (which would shift every later position).
    if (len > (uint32_t)(m_capacity - FRAME_INFO_V4_SIZE - kHeaderPair)) {
        LOG_E("MdtBufWriter: frame of %u bytes larger than a unit, left out\n", len);
        return 0;
    }
    if (FreeSize() < (int)len + FRAME_INFO_V4_SIZE) {
        const int r = TransferData(0);
        if (r < 0) return -1;
        if (r > 0) {
            m_position = 0;
            if (m_have_headers) {
                uint8_t fh[FILE_HEADER_SIZE];
                uint8_t dh[DATA_HEADER_SIZE];
                // Local copies, because WriteHeader copies its arguments back into m_fh and m_dh,
                // and memcpy must not be given overlapping memory.
                memcpy(fh, m_fh, sizeof fh);
                memcpy(dh, m_dh, sizeof dh);
                WriteHeader(reinterpret_cast<st_FILE_HEADER*>(fh), reinterpret_cast<st_DATA_HEADER*>(dh),
                            record);
            }
        }
    }
    // The payload directly follows its record, so a record at position p points to p +
    // FRAME_INFO_V4_SIZE.
    rec_put_u32(record, FRAME_OFF_OFFSET, m_position + FRAME_INFO_V4_SIZE);
    WriteBuffer(record, FRAME_INFO_V4_SIZE);
    WriteBuffer(data, (int)len);
    // Marked only after the key frame is stored, so IsSkip holds back the channel's dependent
    // frames until then.
    if (rec_u8(record, FRAME_OFF_TYPE) == FRAME_TYPE_VIDEO &&
        rec_u8(record, FRAME_OFF_FRAMETYPE) == FRAME_KEY) {
        const int ch = rec_u8(record, FRAME_OFF_CHANNEL);
        if (ch < 32) m_key_mask |= 1u << ch;
    }
    m_position += len + FRAME_INFO_V4_SIZE;
    return 0;
}

int MdtBufWriter::IsSkip(st_FRAME_INFO_V4* record) {
    const int ch = rec_u8(record, FRAME_OFF_CHANNEL);
    // Channels from 32 up get no bit, so their video and audio are both skipped; other frame types
    // pass.
    const uint32_t bit = ch < 32 ? 1u << ch : 0;
    switch (rec_u8(record, FRAME_OFF_TYPE)) {
        case FRAME_TYPE_VIDEO:
            if (!(m_video_mask & bit)) return 1;
            if (rec_u8(record, FRAME_OFF_FRAMETYPE) != FRAME_KEY && !(m_key_mask & bit)) return 1;
            return 0;
        case FRAME_TYPE_AUDIO:
            return (m_audio_mask & bit) ? 0 : 1;
        default:
            return 0;
    }
}

int MdtBufWriter::WriteTail() {
    if (m_failed) return -1;
    // Data follows each unit sent by the write methods, so an empty buffer here means the tail
    // already went out. If nothing was ever written, an empty last unit is still sent.
    if (m_units > 0 && m_used == 0) return 0;
    return TransferData(1) < 0 ? -1 : 0;
}
