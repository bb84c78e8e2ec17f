/*
 * Keeps frames in a ring addressed by two running counters: a slot is the counter modulo the ring
 * size, and the count is their difference. Init must allocate storage before AddTail stores
 * anything; removal releases the buffer reference that AddTail took.
 */
#include "stream_queue.h"

#include <string.h>

#include "dr_log.h"

CStreamQueue::CStreamQueue() : m_n(0), m_entries(nullptr), m_head(0), m_tail(0) {}

CStreamQueue::~CStreamQueue() {
    Init(0);
}

void CStreamQueue::Init(int n) {
    // Must precede delete[], which would not release the references held through raw buffer
    // pointers.
    RemoveAll();
    delete[] m_entries;
    m_entries = nullptr;
    m_n = 0;
    m_head = m_tail = 0;
    if (n > 0) {
        m_entries = new entry[n];
        memset(m_entries, 0, sizeof(entry) * (size_t)n);
        m_n = n;
    }
}

st_FRAME_INFO_V4* CStreamQueue::Head() {
    if (!m_entries || m_head >= m_tail) return nullptr;
    // Points into the slot itself, so Init invalidates it and a later AddTail may overwrite it.
    return reinterpret_cast<st_FRAME_INFO_V4*>(m_entries[m_head % m_n].record);
}

GstBuffer* CStreamQueue::HeadBuffer() {
    if (!m_entries || m_head >= m_tail) return nullptr;
    return m_entries[m_head % m_n].buffer;
}

void CStreamQueue::RemoveHead() {
    if (!m_entries || m_head >= m_tail) {
        LOG_E("Queue Empty\n");
        return;
    }
    entry& e = m_entries[m_head % m_n];
    if (e.buffer) gst_buffer_unref(e.buffer);
    e.buffer = nullptr;
    m_head++;
    // Lowering both counters by m_n keeps them bounded without changing slots: with 4 entries,
    // head 4 and tail 6 become 0 and 2.
    if (m_head >= m_n) {
        m_head -= m_n;
        m_tail -= m_n;
    }
}

void CStreamQueue::RemoveAll() {
    while (m_entries && m_head < m_tail) RemoveHead();
}

void CStreamQueue::AddTail(const st_FRAME_INFO_V4* record, GstBuffer* buffer) {
    if (!m_entries) return;
    if (m_tail - m_head >= m_n - 1) RemoveHead();
    entry& e = m_entries[m_tail % m_n];
    memcpy(e.record, record, FRAME_INFO_V4_SIZE);
    e.buffer = buffer;
    if (buffer) gst_buffer_ref(buffer);
    m_tail++;
}

int CStreamQueue::GetCount() const {
    if (!m_entries) return -1;
    return m_tail - m_head;
}
