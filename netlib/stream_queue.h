// The most recent media frames of a network program: a fixed ring of frame records, each with one
// counted reference to its frame's data buffer. Used on the program's main thread only.
#pragma once

#include "gst_buffer.h"
#include "net_records.h"

class CStreamQueue {
public:
    CStreamQueue();
    ~CStreamQueue();
    CStreamQueue(const CStreamQueue&) = delete;
    CStreamQueue& operator=(const CStreamQueue&) = delete;

    // Drops every entry and the old storage, then makes an empty ring of n entries (none for 0).
    // A ring of n entries holds at most n - 1.
    void Init(int n);
    // The oldest entry's frame record, or null when empty.
    st_FRAME_INFO_V4* Head();
    // The oldest entry's buffer, or null when empty.
    GstBuffer* HeadBuffer();
    // Drops the oldest entry and its buffer reference.
    void RemoveHead();
    void RemoveAll();
    // Appends a copy of the record and a new reference to the buffer (the caller keeps its own);
    // a full ring first drops its oldest entry. Nothing before Init.
    void AddTail(const st_FRAME_INFO_V4* record, GstBuffer* buffer);
    // Entries held, or -1 without storage.
    int GetCount() const;

private:
    struct entry {
        unsigned char record[FRAME_INFO_V4_SIZE];
        GstBuffer* buffer;
    };
    int m_n;
    entry* m_entries;
    int m_head;  // entries removed (kept below n)
    int m_tail;  // entries added
};
