// Frame sinks of the recording readers: the upload file (".mdd"), the same content cut into
// memory units for a receiver, and one key-frame picture per channel for a preview.
//
// Upload file layout (little-endian), one section per recording that contributed frames:
//   st_FILE_HEADER (36)  bytes 8-11 time of the section's first frame, 12-13 local UTC offset in
//                        minutes at that time, 14 local daylight-saving flag, 20-21 zero
//   st_DATA_HEADER (234) unchanged
//   frames               117-byte frame record with bytes 9-12 = its own position + 117, then
//                        the payload
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "net_records.h"

// The readers modify the records they pass (the sinks rewrite fields in them).
class FileWriter {
public:
    virtual ~FileWriter() = default;
    // A new section begins with these headers; `first` is its first frame. 0, or below 0.
    virtual int WriteHeader(st_FILE_HEADER* fh, st_DATA_HEADER* dh, st_FRAME_INFO_V4* first) = 0;
    // One frame and its payload (length in the record). Below 0 asks the reader to stop.
    virtual int WriteFrame(st_FRAME_INFO_V4* record, void* data) = 0;
    // The reader is done.
    virtual int WriteTail() = 0;
    // Bytes written so far (0 where the sink does not count).
    virtual long Tell() = 0;
    // Destroys a sink created on the heap.
    virtual void Free() = 0;
    // Name of the result ("" where there is none).
    virtual const char* GetFileName() = 0;
    // Non-zero when the frame is to be left out.
    virtual int IsSkip(st_FRAME_INFO_V4* record) = 0;
};

// Receiver of memory units. Result: below 0 the unit failed (the writer stops); 0 the next unit
// continues the stream; above 0 the next unit starts afresh with the two headers.
class IMdtBackup {
public:
    virtual ~IMdtBackup() = default;
    virtual int OnTransferPartialMdt(int id, long long offset, int index, int last, char* data,
                                     int length) = 0;
};

// Sets a section's file header fields from its first frame (shared by the two upload sinks).
void mdt_section_header(st_FILE_HEADER* fh, const st_FRAME_INFO_V4* first);
// "%010d_%04d%02d%02d_%02d%02d%02d_%03d.mdd" for the local time `t` (sequence 1, duplicate 1).
void mdt_file_name(char* name, int size, long t);

class MdtWriter : public FileWriter {
public:
    MdtWriter(FILE* out, int key_only);
    int WriteHeader(st_FILE_HEADER* fh, st_DATA_HEADER* dh, st_FRAME_INFO_V4* first) override;
    int WriteFrame(st_FRAME_INFO_V4* record, void* data) override;
    int WriteTail() override { return 0; }
    long Tell() override;
    void Free() override { delete this; }
    const char* GetFileName() override { return m_name; }
    int IsSkip(st_FRAME_INFO_V4* record) override;

private:
    FILE* m_out;  // not owned
    long m_pos;   // stream position, counted here rather than asked per frame
    char m_name[256];
    int m_sections;
    int m_key_only;       // only key frames of video
    uint32_t m_key_mask;  // channels that already had a key frame written
};

class MdtBufWriter : public FileWriter {
public:
    static constexpr int kUnitSize = 2 * 1024 * 1024;

    MdtBufWriter(int video_mask, int audio_mask, int id, IMdtBackup* receiver);
    ~MdtBufWriter() override;
    MdtBufWriter(const MdtBufWriter&) = delete;
    MdtBufWriter& operator=(const MdtBufWriter&) = delete;

    int WriteHeader(st_FILE_HEADER* fh, st_DATA_HEADER* dh, st_FRAME_INFO_V4* first) override;
    int WriteFrame(st_FRAME_INFO_V4* record, void* data) override;
    int WriteTail() override;
    long Tell() override { return 0; }
    void Free() override { delete this; }
    const char* GetFileName() override { return ""; }
    int IsSkip(st_FRAME_INFO_V4* record) override;

    int FreeSize() const { return m_capacity - m_used; }
    // Appends when it fits and returns the length; else appends nothing and returns 0.
    int WriteBuffer(const void* data, int length);
    // Hands the unit over; the receiver's answer, or -1.
    int TransferData(int last);

private:
    uint32_t m_video_mask;
    uint32_t m_audio_mask;
    int m_id;
    IMdtBackup* m_receiver;  // not owned
    int m_units;
    uint32_t m_key_mask;
    long long m_offset;  // stream offset of the current unit
    char* m_buffer;
    int m_capacity;
    int m_used;
    uint32_t m_position;  // payload positions in the receiver's stream
    int m_have_headers;
    uint8_t m_fh[FILE_HEADER_SIZE];
    uint8_t m_dh[DATA_HEADER_SIZE];
    int m_failed;  // a unit failed: nothing more is handed over
};

class PreviewWriter : public FileWriter {
public:
    // `slots` has one entry per channel 0..31 (the caller's, filled with malloc'ed record +
    // picture blocks that the caller frees).
    PreviewWriter(st_FRAME_INFO_V4** slots, int channel_mask);
    int WriteHeader(st_FILE_HEADER*, st_DATA_HEADER*, st_FRAME_INFO_V4*) override { return 0; }
    int WriteFrame(st_FRAME_INFO_V4* record, void* data) override;
    int WriteTail() override { return 0; }
    long Tell() override { return 0; }
    void Free() override { delete this; }
    const char* GetFileName() override { return ""; }
    int IsSkip(st_FRAME_INFO_V4* record) override;

private:
    st_FRAME_INFO_V4** m_slots;
    long m_last_time;  // -1: nothing kept yet
    uint32_t m_mask;
};
