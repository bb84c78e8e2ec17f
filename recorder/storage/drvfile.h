// Driving-file housekeeping: the start-up totals of the .drv files, the size and count limits,
// the deletion of the oldest files, and the sorted list of driving names it works from. The
// driving files are written to, listed on and trimmed on the primary card, whichever slot it is.
#pragma once

#include <stdint.h>

#include <string>

#include "drv_open_file.h"

constexpr int DRV_MIN_FILE_SIZE = 179;   // a file header and a driving header, no record
constexpr int DRV_COUNT_LIMIT = 500;
constexpr int DRV_DELETE_PER_CALL = 24;
constexpr int DRV_LIST_LINE = 31;         // 30-character name and a line end
constexpr const char* DRV_CMP = "/tmp/drv_cmp";

// Record ids of a .drv file (the recording engine's format): the first 32-bit word of a record.
enum : uint32_t {
    DRV_ID_FILE_HEADER = 0xE4EF00AA,   // 36 bytes
    DRV_ID_DRV_HEADER = 0xE6EF00AA,    // 143 bytes
    DRV_ID_FRAME = 0xE5EF00AA,         // 127 bytes, time (u32) at 8
    DRV_ID_FRAME_1 = 0xE5EF01AA,
    DRV_ID_FRAME_EX = 0xE5EF02AA,      // 96-byte head, time at 8, extra length (u16) at 82
    DRV_ID_FRAME_EX_1 = 0xE5EF03AA,
};
constexpr int DRV_FILE_HEADER_SIZE = 36;
constexpr int DRV_HEADER_SIZE = 143;
constexpr int DRV_FRAME_SIZE = 127;
constexpr int DRV_FRAME_EX_HEAD = 96;
constexpr int DRV_EXTRA_MAX = 4096;

// Start-up scan of both cards' driving folders: the next driving sequence number and the time of
// the newest driving record from both; the totals from the primary card's folder only, the one
// the housekeeping trims.
class CDrvInfo {
public:
    CDrvInfo();
    ~CDrvInfo() = default;
    CDrvInfo(const CDrvInfo&) = delete;
    CDrvInfo& operator=(const CDrvInfo&) = delete;

    const char* GetLastFile() const { return m_pLastFile.c_str(); }
    // 64-bit: driving sequence numbers go up to 9,999,999,999.
    uint64_t GetLastSeq() const { return m_nLastSeq; }
    int GetCount() const { return m_nCount; }
    uint64_t GetSize() const { return m_nSize; }
    int GetLastTime() const { return m_nLastTime; }

private:
    void ReadRecords(const std::string& path);

    int32_t m_nLastTime = 0;
    uint64_t m_nLastSeq = 0;
    uint64_t m_nSize = 0;
    int32_t m_nCount = 0;
    std::string m_pLastFile;
};

// Start-up totals into the global state.
void drvfile_init();
// The card set changed (a card given up at run time): the totals counted again from the primary
// card's folder as it is now; the sequence number and the newest record's time are kept.
void drvfile_recount();
// 1 when the totals are over the limits and driving overwrite is on; sets or clears the
// driving-space-full word.
int driving_sd_check();
// Deletes the oldest driving files while over the limits, at most 24 per call; 1.
int delete_driving_sd();
// The driving folder of the primary card ("/mnt/mmcN/driving").
std::string drv_folder();

// "/tmp/drv_list": the primary card's driving names sorted by sequence number.
void make_drv_list(int kick);
void sort_drv_file(char* list, int kick);
void sequence_sort_drv(uint64_t* keys, int* order, int n);
