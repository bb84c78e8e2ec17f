// The protocol object on a scripted line instead of a serial port: each read takes bytes from
// the current arrival, a read between two arrivals finds silence (0), and an arrival may be a
// read error. Used by the frame-parser fuzz target and the frame tests; no thread runs.
#pragma once

#include <stdint.h>
#include <string.h>

#include <deque>
#include <utility>
#include <vector>

#include "micom_protocol.h"

class CMicomScriptedLine : public CMicomProtocol {
public:
    CMicomScriptedLine() { m_verbose = -1; }  // the parser's trace lines would flood a fuzz run
    void SetChecksumMode(int on) { m_checksumMode.store(on); }
    void SetVerbosity(int v) { m_verbose = v; }
    // Bytes that arrive together; `error` makes the arrival a failing read instead.
    void Arrive(std::vector<uint8_t> bytes, bool error = false) {
        m_lines.emplace_back(std::move(bytes), error);
    }
    // True once every arrival was read (or thrown away) and a read found silence.
    bool Drained() const { return m_lines.empty() && m_cur.empty() && m_silent; }
    int Reads() const { return m_reads; }
    int Flushes() const { return m_flushes; }
    // A request as the transmission would leave it pending (tests of reply matching).
    void SetPending(tag_micommsg* f) {
        if (f) m_sentCode = f->header.b[3];
        m_pending.store(f);
    }
    tag_micommsg* Pending() const { return m_pending.load(); }
    int ReplyResult() const { return m_replyResult; }
    void SetRequestTime(struct timeval t) { m_requestTime = t; }
    void Dispatch(const tag_micommsg& f) { CMicomProtocol::Dispatch(f); }

protected:
    int PortRead(uint8_t* buffer, int size) override {
        m_reads++;
        if (m_cur.empty()) {
            if (m_lines.empty() || !m_silent) {
                m_silent = true;  // a read between arrivals finds nothing
                return 0;
            }
            auto next = std::move(m_lines.front());
            m_lines.pop_front();
            m_silent = false;
            if (next.second) return -1;
            m_cur.assign(next.first.begin(), next.first.end());
            if (m_cur.empty()) return 0;
        }
        int n = size < (int)m_cur.size() ? size : (int)m_cur.size();
        for (int i = 0; i < n; i++) {
            buffer[i] = m_cur.front();
            m_cur.pop_front();
        }
        m_silent = false;
        return n;
    }
    int PortWrite(const uint8_t* data, int length) override {
        (void)data;
        return length;
    }
    void PortFlush() override {
        m_flushes++;
        m_cur.clear();
    }

private:
    std::deque<std::pair<std::vector<uint8_t>, bool>> m_lines;
    std::deque<uint8_t> m_cur;
    bool m_silent = true;
    int m_reads = 0;
    int m_flushes = 0;
};
