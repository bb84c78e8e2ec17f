// One small record kept redundantly at the start of the first four erase blocks of a raw NAND
// partition, through the MTD character device.
#pragma once

#include "bsp_abi.h"

class CNandIo {
public:
    // Tells whether a copy read from flash is sound (the record's own magic words, say).
    using Accept = bool (*)(const unsigned char* data, int size);

    explicit CNandIo(char const* path);
    ~CNandIo();
    CNandIo(const CNandIo&) = delete;
    CNandIo& operator=(const CNandIo&) = delete;

    // Reads `size` bytes of the record: the first copy that reads back completely, is not
    // erased (all 0xFF: a copy a power cut left half-updated) and that `accept` (when given)
    // takes; without one, the first complete copy that is not erased; an erased copy only when
    // every complete copy is. 0 or -1.
    int Read(unsigned char* data, int size, Accept accept = nullptr);
    // Stores `size` bytes in every copy, erasing and writing one block at a time so that a power
    // loss leaves the other copies whole. 0 when at least one copy was written completely.
    int Write(unsigned char* data, int size);
    // Erases the erase blocks from `start` up to `end` (bytes) on the open device; 0 or -1.
    int EraseOffset(int start, int end);
    int EraseAll() { return EraseOffset(0, 0); }
    // Reads or writes `size` bytes at the start of erase block `block`; `size` or -1.
    int IoBlock(mtd_info_user* info, int write, int block, unsigned char* data, int size);

    static constexpr int kCopies = 4;

protected:
    // Opens the device for reading and writing with synchronous writes; 0 or -1.
    int Open();
    void Close();
    // Open() and the geometry (MEMGETINFO); closed again on failure. 0 or -1.
    int OpenWithInfo(mtd_info_user* info);

private:
    char* m_path;
    int m_fd;
    int m_erase_failures = 0;  // erase requests refused during the last EraseOffset
};
