// Byte layouts of the recording files: the file header of every kind, the data header, the
// end record and the payload offset, each against bytes written by hand from the format tables.
#include "mdt_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The bounds-checked at() turns a wrong offset or an overlong list into an exception, so a mistake
// in the expected bytes fails the test instead of writing past the buffer.
void set(Bytes& b, size_t off, std::initializer_list<uint8_t> v) {
    for (uint8_t x : v) b.at(off++) = x;
}
template <typename T>
Bytes bytes_of(const T& t) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
    return Bytes(p, p + sizeof(T));
}

// Runs with a fixed time zone and puts the old one back.
class Zone {
public:
    // The old value is copied before setenv, because the pointer from getenv may not survive the
    // change. m_had keeps an unset TZ apart from one set to an empty string, and tzset makes the C
    // library take up the new zone.
    explicit Zone(const char* tz) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

TEST(MdtFormat, FileHeaderOfEveryKindAndZone) {
    struct Case {
        const char* what;
        // POSIX counts the hours to add to reach UTC, so the sign is reversed: "EST5" is UTC-5, or
        // -300 minutes = 0xFED4, stored as D4 FE. "KST-9" is +540 = 0x021C, stored as 1C 02.
        const char* tz;
        uint32_t id;
        const char* kind;
        std::initializer_list<uint8_t> id_bytes;
        std::initializer_list<uint8_t> zone_bytes;  // offset 12-13
        std::initializer_list<uint8_t> kind_bytes;  // offset 22-24
    };
    const Case cases[] = {
        {"index file, UTC-5",
         "EST5",
         MDT_ID_INDEX_FILE,
         MDT_KIND_INDEX,
         {0xAA, 0x00, 0xEF, 0xF1},
         {0xD4, 0xFE},
         {'m', 'd', 'x'}},
        {"data file, UTC+9",
         "KST-9",
         MDT_ID_DATA_FILE,
         MDT_KIND_DATA,
         {0xAA, 0x00, 0xEF, 0xF2},
         {0x1C, 0x02},
         {'m', 'd', 't'}},
        {"driving file, UTC",
         "UTC0",
         MDT_ID_DRV_FILE,
         MDT_KIND_DRV,
         {0xAA, 0x00, 0xEF, 0xE4},
         {0x00, 0x00},
         {'d', 'r', 'v'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Zone zone(c.tz);
        st_FILE_HEADER h;
        memset(&h, 0x5A, sizeof(h));  // every byte not named must come out 0
        mdt_fill_file_header(&h, c.id, c.kind, (time_t)0x5F5E1000);
        // Numbers are little-endian, so the time 0x5F5E1000 is expected at offset 8 as 00 10 5E
        // 5F. Comparing the full 36 bytes also catches any 0x5A left over from the fill.
        Bytes want(36, 0);
        set(want, 0, c.id_bytes);
        set(want, 4, {0x02});
        set(want, 8, {0x00, 0x10, 0x5E, 0x5F});
        set(want, 12, c.zone_bytes);
        set(want, 22, c.kind_bytes);
        EXPECT_EQ(want, bytes_of(h));
    }
}

TEST(MdtFormat, DaylightSavingFlagIsSetInSummer) {
    // Summer time runs from the last Sunday of March to the last Sunday of October, so 1 July
    // falls inside it. The stored offset already includes the extra hour, 60 + 60 = 120 = 0x78,
    // and the flag at 14 is set besides.
    Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    st_FILE_HEADER h;
    mdt_fill_file_header(&h, MDT_ID_DATA_FILE, MDT_KIND_DATA, (time_t)1593561600);  // 2020-07-01 00:00 UTC
    const Bytes b = bytes_of(h);
    EXPECT_EQ(0x78, b[12]);  // +120 minutes
    EXPECT_EQ(0x00, b[13]);
    EXPECT_EQ(0x01, b[14]);
}

TEST(MdtFormat, DataHeaderWithOneCameraLeavesTheSecondEntryZero) {
    st_DATA_HEADER d;
    // The second camera entry is never assigned, so its zeros come from this fill; the expected
    // bytes stay 0 from 146 on.
    memset(&d, 0, sizeof(d));
    d.dwIdentifier = MDT_ID_DATA_HEADER;
    d.byVersion = MDT_DATA_HEADER_VERSION;
    d.dwUserPassword = 4321;
    // The ids take two bytes per character. The sizes are given explicitly because a string copy
    // would stop at the first zero byte.
    memcpy(d.vehicleId, "V\0A\0N\0", 6);
    memcpy(d.driverId, "D\0", 2);
    d.byCameraCount = 1;
    d.channel[0].wWidth = 1280;
    d.channel[0].wHeight = 720;
    d.channel[0].dwBitrate = 4194304;
    d.channel[0].byRecordType = 1;
    d.channel[0].byStreamKind = 5;
    d.channel[0].byFps = 30;

    // Worked values: password 4321 = 0x10E1, width 1280 = 0x0500, height 720 = 0x02D0, bit rate
    // 4194304 = 0x00400000 and 30 frames = 0x1E, each low byte first.
    Bytes want(234, 0);
    set(want, 0, {0xAA, 0x00, 0xEF, 0xE2, 0x02});
    set(want, 8, {0xE1, 0x10, 0x00, 0x00});
    set(want, 12, {'V', 0, 'A', 0, 'N', 0});
    set(want, 72, {'D', 0});
    set(want, 132, {0x01});
    set(want, 134, {0x00, 0x05, 0xD0, 0x02, 0x00, 0x00, 0x40, 0x00, 0x01, 0x05, 0x1E, 0x00});
    EXPECT_EQ(want, bytes_of(d));
}

TEST(MdtFormat, EndRecordAndFirstPayloadOffset) {
    Zone zone("KST-9");
    // End record of a recording closed before any frame: its own position is 270, the file
    // ends at 387, and the index (36 + 117) at 153.
    st_FRAME_INFO_V4 e;
    memset(&e, 0, sizeof(e));
    e.dwStructId = MDT_ID_FRAME_INFO;
    e.byVersion = MDT_FRAME_INFO_VERSION;
    e.byRecordType = MDT_REC_END;
    // An end record has no payload, yet its offset still points just behind itself: 270 + 117 =
    // 387 = 0x0183, which is also the file size.
    e.dwPayloadOffset = MDT_FIRST_RECORD_POS + MDT_FRAME_INFO_SIZE;
    e.dwTime = 0x5F5E1000;
    const mdt_zone_t z = mdt_local_zone((time_t)e.dwTime);
    e.sUtcOffset = z.utc_minutes;
    e.byDst = z.dst;
    e.wMillisec = 999;

    Bytes want(117, 0);
    set(want, 0, {0xAA, 0x00, 0xEF, 0xE1, 0x04});
    set(want, 8, {0x05, 0x83, 0x01, 0x00, 0x00});  // offset 387 at the unaligned byte 9
    set(want, 17, {0x00, 0x10, 0x5E, 0x5F, 0x1C, 0x02});
    set(want, 25, {0xE7, 0x03});
    EXPECT_EQ(want, bytes_of(e));
    EXPECT_EQ(387, MDT_FIRST_RECORD_POS + MDT_FRAME_INFO_SIZE);
    EXPECT_EQ(153, MDX_FIRST_ENTRY_POS + MDT_FRAME_INFO_SIZE);
}

}  // namespace
