// Device-information record: the recorder's and its modem's identity in one 524-byte record on
// the NAND partition "/dev/mtd6", read on first use and written back whole.
#pragma once

#include <stdint.h>

#pragma pack(push, 1)
struct DmiRecord {
    char magic1[4];  // "ORVA"
    char magic2[4];  // "SECU"
    char drid1[30];  // recorder ID, first part
    char drid2[30];  // recorder ID, second part
    char reserved1[30];
    char reserved2[30];
    char manufacturer[32];
    char product[32];
    char version[32];
    char serial[32];
    char imei[100];
    char oem[64];
    uint32_t usb_id;  // vendor << 16 | product
    char meid[100];
};
#pragma pack(pop)
static_assert(sizeof(DmiRecord) == 524, "DmiRecord is 524 bytes");

class CDMI {
public:
    static constexpr const char* kDevice = "/dev/mtd6";

    CDMI();

    // Reads the record from flash unless the one in memory is valid or holds changes not yet
    // written; 0 or -1.
    int Read();
    // Writes the record in memory to flash; 0 or -1.
    int Sync();

    // Joined recorder ID (up to 60 characters).
    const char* ReadDRID();
    // Fields as NUL-terminated texts (each at most its field width); valid while the object lives.
    const char* ReadManufacture();
    const char* ReadProductName();
    const char* ReadVersionNumber();
    const char* ReadSerialNumber();
    const char* ReadIMEI();
    const char* ReadMEID();
    const char* ReadOEM();
    uint32_t ReadModemUsbId();

    // Each copies the text within its field width and, when `sync` is non-zero, writes the record.
    // 0, or -1 when the write failed. A null text clears the field.
    int SetManufacture(char const* text, int sync);
    int SetProductName(char const* text, int sync);
    int SetVersionNumver(char const* text, int sync);
    int SetSerialNumver(char const* text, int sync);
    int SetIMEI(char const* text, int sync);
    int SetMEID(char const* text, int sync);
    int SetOEM(char const* text, int sync);
    // Also writes both magic words: the only way a record becomes valid.
    int SetDRID(char const* part1, char const* part2, int sync);
    int SetModemUsbId(unsigned short vendor, unsigned short product, int sync);

    bool IsValid() const;
    const DmiRecord& Record() const { return m_record; }

private:
    const char* Text(const char* field, int width, char* out);
    int Set(char* field, int width, char const* text, int sync);
    // `changed`: the setter altered the record in memory.
    int Done(int sync, bool changed);

    DmiRecord m_record;
    char m_drid[61];
    // Set by a setter until the record is written: a record without its magic words is read
    // again by every operation, and that must not undo changes not yet written.
    bool m_changed = false;
    // The record in memory is what the flash holds (last read or written successfully): a
    // write-through of a value already there is skipped, so an unchanged field (an empty serial
    // number at every start) does not erase and rewrite the flash blocks each time.
    bool m_on_flash = false;
    // The last read failed with an I/O error (not a blank or foreign record): nothing is written.
    bool m_read_failed = false;
    // NUL-terminated copies handed out by the readers (a full field has no NUL of its own).
    struct {
        char manufacturer[33], product[33], version[33], serial[33], imei[101], meid[101], oem[65];
    } m_text;
};

// True when the bytes hold a record with both magic words.
bool dmi_record_valid(const unsigned char* data, int size);
