// One of the board's serial ports in raw mode: byte reads that give up after 0.2 s of silence,
// line reads, writes and an input discard. The settings the port had before Open are put back
// by Close. A port belongs to one thread; there is no lock.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <termios.h>

#include "dr_log.h"

class CSerial {
public:
    // Path "/dev/ttyS" + port digit (0-3; any other number leaves the digit out), then Init and
    // Open. A port that fails to open leaves the object closed (GetFd() -1).
    CSerial(int port, int baud, int data, int stop, int parity);
    CSerial(const char* path, int baud, int data, int stop, int parity);
    ~CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    // baud 0-4: 4800, 9600, 19200, 38400, 115200; data 0-3: 5-8 bits; stop 1: two stop bits;
    // parity 1 even, 2 odd. An index outside its table leaves that flag as it was. Returns 0.
    int Init(int baud, int data, int stop, int parity);
    // 0, or -1 (no path, or the device does not open).
    int Open();
    // Restores the earlier settings and closes; -1 when not open.
    int Close();
    // One read: the byte count, 0 after 0.2 s of silence, -1 on error or when not open.
    int Read(uint8_t* buffer, int size);
    // One line through the stream: its length, -1 at end of input, on error or when not open.
    int Gets(char* buffer, int size);
    // One write: its result (the caller repeats for the rest); -1 when not open.
    int Write(const uint8_t* data, int length);
    // Text through the stream: 0, or -1.
    int Puts(const char* text);
    // Discards input received and not yet read.
    void Flush();
    int GetFd() const { return m_fd; }

    // Control flags of the last Init (tests look at the speed and format codes).
    tcflag_t ControlFlags() const { return m_speed | m_size | m_stop | m_parity; }

private:
    static constexpr int kReadWaitMs = 200;  // as the line's VTIME
    bool NotOpen();

    FILE* m_file = nullptr;
    int m_fd = -1;
    char* m_path = nullptr;
    tcflag_t m_speed = 0;
    tcflag_t m_size = 0;
    tcflag_t m_stop = 0;
    tcflag_t m_parity = 0;
    struct termios m_saved = {};
    // A reader loops on a closed port: its line is counted, not repeated (one per port).
    CLogRepeat m_notOpenRep;
};
