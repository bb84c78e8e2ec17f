// Buffered writer of one recording file (.mdt, .mdx or .mdn): a 64 KiB buffer in front of the
// file turns the many small records into large card writes; incomplete writes are retried,
// written bytes are counted for the card-throughput monitor, slow calls are logged, and a
// callback record runs after every complete write (the record LED alerts).
//
// Every byte goes to the file through the board layer (bsp_write), so the power-cut model and
// the write-fault hooks see it. A writer has no lock: one thread uses it at a time.
#pragma once

#include <stdint.h>

#include <atomic>

// Two optional slots called after every complete write, slot 1 first.
struct ICallBackFileWriter {
    void (*OnWrite)(void* writer);                 // slot 0
    void (*OnWriteSize)(void* writer, int bytes);  // slot 1
};

class CDmFileWriter {
public:
    CDmFileWriter() = default;
    ~CDmFileWriter();  // closes
    CDmFileWriter(const CDmFileWriter&) = delete;
    CDmFileWriter& operator=(const CDmFileWriter&) = delete;

    // Opens (creates, truncates) the file and attaches a 64 KiB buffer; 0, or -1.
    int Create(const char* path);
    // Attaches a buffer of `size` bytes; -1 when one is attached already or none can be had.
    int Open(int size);
    // Writes out the buffer, syncs the file to the card and closes it: 0 (also when nothing was
    // open), -1 when no buffer was attached or the data could not all be written and synced.
    // The file is closed for good either way.
    int Close();
    // Writes out the buffer and syncs the file to the card (no retries): 0, or -1.
    int Sync();
    // `length` when every byte was handed over (retried up to 20 times), -1 otherwise.
    int Write(const void* data, int length);
    // Bytes handed over since the previous call; resets the count.
    int GetWriteSize();
    void SetCallBack(ICallBackFileWriter* callback) { m_callback = callback; }
    // Whole elements written, waiting up to `timeout_ms` each time for the file to take more.
    int fwrite_timeout(const void* data, int size, int count, int timeout_ms);

    int GetFd() const { return m_fd; }
    // errno of the last failed call on the file (0: none failed). Every call that fails also
    // leaves it in errno, whatever it logged on the way.
    int Error() const { return m_err; }
    // Bytes the file holds once the buffer is written out: where the next write lands.
    long long Position() const { return m_filePos + m_bufUsed; }
    // Drops everything after `pos` (an earlier Position()), in the buffer and in the file, so
    // a record torn by a failed write is not left before the next one; 0, or -1.
    int CutBack(long long pos);

    // Pause between two write attempts (100 ms; tests shorten it).
    static void SetRetryPauseMs(int ms);

private:
    // The file's card left its slot (pulled): retrying its writes only holds the writer.
    bool CardGone() const;
    // Copies into the buffer, writing it out whenever it fills; bytes taken (fewer when the
    // file refused a write; what was not written stays in the buffer for the next try).
    int StreamWrite(const uint8_t* data, int length);
    // Writes the buffer out; 0 when it is empty afterwards.
    int StreamFlush();

    int m_fd = -1;
    uint8_t* m_buf = nullptr;  // the attached buffer, null when none
    int m_bufSize = 0;
    int m_bufUsed = 0;
    long long m_filePos = 0;  // bytes written out to the file
    bool m_broken = false;    // a cut back failed: later writes are refused
    int m_slot = -1;          // the card slot the file is on (-1: not on a card)
    int m_err = 0;            // errno of the last failed file call
    std::atomic<int> m_writeSize{0};
    ICallBackFileWriter* m_callback = nullptr;
};

// The recorder's function interface on an opaque writer handle.
void* CreateDmFileWriter(const char* path);
// Closes and frees the writer: Close()'s result (-1 when the last data did not reach the card,
// with the cause in errno).
int IDmFileWriter_Destroy(void* writer);
// errno of the writer's last failed call, 0 when none failed (or no writer).
int IDmFileWriter_Error(void* writer);
int IDmFileWriter_Close(void* writer);
int IDmFileWriter_Sync(void* writer);
int IDmFileWriter_Write(void* writer, const void* data, int length);
int IDmFileWriter_GetWriteSize(void* writer);
// Position() and CutBack() of the writer; -1 for none.
long long IDmFileWriter_Position(void* writer);
int IDmFileWriter_CutBack(void* writer, long long pos);
void IDmFileWriter_SetCallBack(void* writer, ICallBackFileWriter* callback);
