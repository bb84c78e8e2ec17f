// The NMEA sentence parser (checksums, bounds, talkers, field splitting), the GPS record built
// from it (validity, conversions) and the record's packed layout.
#include "nmea.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Wraps a body as a full sentence: '$', body, '*', the XOR of its bytes as two hex digits, CR LF.
// The XOR of bytes stays below 256, so two digits and the terminator fit in sum.
std::string with_sum(const std::string& body) {
    unsigned c = 0;
    // The cast matters where char is signed: a byte above 0x7F would be sign-extended, and "%02X"
    // would then print more than two digits.
    for (char ch : body) c ^= (unsigned char)ch;
    char sum[4];
    snprintf(sum, sizeof sum, "%02X", c);
    return "$" + body + "*" + sum + "\r\n";
}

// Drops the decoder's return value; tests that use it judge the outcome by the record counts
// instead.
void feed(const std::string& s) { NmeaDecode(s.data(), (int)s.size()); }

const char* kGga = "GNGGA,101530.00,3723.4567,N,12700.1234,E,1,09,0.8,123.6,M,18.1,M,,";
const char* kRmc = "GNRMC,101530.00,A,3723.4567,N,12700.1234,E,10.0,87.6,141226,,,A";

// The parser keeps its state and records in the module, not in an object, so they outlive a test.
// SetUp resets them, and also the speed unit, which RecordConversions leaves at mph.
class Nmea : public ::testing::Test {
protected:
    void SetUp() override {
        NmeaInit(nullptr);
        NmeaSetSpeedUnit(0);
    }
};

TEST_F(Nmea, ChecksumForms) {
    struct Case {
        const char* what;
        std::string text;
        bool decoded;
    };
    std::string body = kGga;
    unsigned c = 0;
    for (char ch : body) c ^= (unsigned char)ch;
    char one[8];
    // A one-digit checksum: pick a body whose XOR is below 16 by padding the last field.
    std::string small = "GNGGA,101530.00,3723.4567,N,12700.1234,E,1,09,0.8,123.6,M,18.1,M,,";
    unsigned s = 0;
    for (char ch : small) s ^= (unsigned char)ch;
    std::string pad;
    // Searches for one character that clears the high four bits of the XOR. Here s is 0x7E; at p =
    // 'o' (0x6F) the next character 'p' (0x70) gives 0x7E ^ 0x70 = 0x0E, so "p" is appended to the
    // last field and the sentence ends in "*E".
    for (char p = '0'; p <= 'z' && (s ^ (unsigned char)p) >= 16; ++p) {
        if ((s ^ (unsigned char)(p + 1)) < 16) {
            pad = std::string(1, (char)(p + 1));
            break;
        }
    }
    small += pad;
    s = 0;
    for (char ch : small) s ^= (unsigned char)ch;
    // If kGga's copy above is edited so that no padding character is found, the test stops here
    // rather than sending two digits in the one-digit case.
    ASSERT_LT(s, 16u);
    snprintf(one, sizeof one, "%X", s);
    const Case cases[] = {
        {"two correct digits", with_sum(body), true},
        {"no checksum, ended by CR", "$" + body + "\r\n", true},
        {"wrong checksum", "$" + body + "*00\r\n", false},
        {"one digit equal to the XOR", "$" + small + "*" + one + "\r\n", true},
    };
    for (const Case& k : cases) {
        // Resets the counts, so each case expects exactly 0 or 1 whatever the cases before it did.
        NmeaInit(nullptr);
        feed(k.text);
        EXPECT_EQ(k.decoded ? 1 : 0, NmeaGGA()->count) << k.what;
    }
}

// Each body is sent to a freshly reset parser and all four counts are checked, so a sentence filed
// under the wrong record fails too. GGA is taken from talker GN only and GSV from GP but not GL,
// while GSA and RMC are taken from both GN and GP.
TEST_F(Nmea, TalkersAndNames) {
    struct Case {
        const char* body;
        int gga, gsa, gsv, rmc;
    };
    const Case cases[] = {
        {"GNGGA,101530.00,3723.4567,N,12700.1234,E,1,09,0.8,123.6,M,18.1,M,,", 1, 0, 0, 0},
        {"GPGGA,101530.00,3723.4567,N,12700.1234,E,1,09,0.8,123.6,M,18.1,M,,", 0, 0, 0, 0},
        {"GPGSA,A,3,01,02,03,04,,,,,,,,,1.6,0.9,1.3", 0, 1, 0, 0},
        {"GNGSA,A,3,01,02,03,04,,,,,,,,,1.6,0.9,1.3", 0, 1, 0, 0},
        {"GLGSV,1,1,04,01,10,000,20,02,13,040,22,03,16,080,24,04,19,120,26", 0, 0, 0, 0},
        {"GPGSV,1,1,04,01,10,000,20,02,13,040,22,03,16,080,24,04,19,120,26", 0, 0, 1, 0},
        {"GPRMC,101530.00,A,3723.4567,N,12700.1234,E,10.0,87.6,141226,,,A", 0, 0, 0, 1},
        {"GNRMCX,101530.00,A,3723.4567,N,12700.1234,E,10.0,87.6,141226,,,A", 0, 0, 0, 1},  // prefix match
        {"GNRMC,1,2,3", 0, 0, 0, 0},  // four fields or fewer change nothing
    };
    for (const Case& k : cases) {
        NmeaInit(nullptr);
        feed(with_sum(k.body));
        EXPECT_EQ(k.gga, NmeaGGA()->count) << k.body;
        EXPECT_EQ(k.gsa, NmeaGSA()->count) << k.body;
        EXPECT_EQ(k.gsv, NmeaGSV()->count) << k.body;
        EXPECT_EQ(k.rmc, NmeaRMC()->count) << k.body;
    }
    // The last case reset the parser and then sent an RMC too short to count, so this reads the
    // reset state of the GGA record: altitude zero, but the unit is 'M' and not a zero byte.
    EXPECT_EQ(0.0, NmeaGGA()->altitude) << "a GP-only receiver leaves the GGA record at its reset values";
    EXPECT_EQ('M', NmeaGGA()->alt_unit);
}

TEST_F(Nmea, OverlongNameOrFieldsDropTheSentenceAndTheNextStartsCleanly) {
    std::string name13 = "GNRMCABCDEFGH";  // 13 characters: kept
    std::string name14 = "GNRMCABCDEFGHI";
    // Cuts off "GNRMC" but keeps the comma after it, so the rest can be joined to a name of
    // another length.
    std::string fields = std::string(kRmc).substr(5);
    feed(with_sum(name14 + fields));
    EXPECT_EQ(0, NmeaRMC()->count);
    feed(with_sum(name13 + fields));
    EXPECT_EQ(1, NmeaRMC()->count);

    // 255 characters after the name (comma included) fit; 256 drop the sentence.
    std::string base = kRmc;
    // kRmc has 63 characters, 58 of them after the name, so 197 commas are added. They only make
    // empty fields at the end, and the sentence must still count.
    std::string fit = base + std::string(255 - (base.size() - 5), ',');
    ASSERT_EQ(255u, fit.size() - 5);
    feed(with_sum(fit));
    EXPECT_EQ(2, NmeaRMC()->count);
    feed(with_sum(fit + ","));
    EXPECT_EQ(2, NmeaRMC()->count);
    // A normal sentence right after the dropped one must count, which shows that the drop leaves
    // no leftover state behind.
    feed(with_sum(kRmc));
    EXPECT_EQ(3, NmeaRMC()->count);
}

TEST_F(Nmea, SentencesResumeAcrossReadsAndGarbage) {
    // The garbage holds no '$', so the parser has to skip it, line ending included, before the
    // first real sentence.
    std::string s = "\x01\xff garbage\r\n no" + with_sum(kGga) + with_sum(kRmc);
    int reports = 0;
    // Reads of 7 bytes cut names, fields and checksums at arbitrary places, so the parser must
    // carry its state from call to call. NmeaDecode returns 0 for a read that brings a new RMC and
    // -1 otherwise; the last piece may be shorter than 7.
    for (size_t i = 0; i < s.size(); i += 7) reports += NmeaDecode(s.data() + i, (int)std::min<size_t>(7, s.size() - i)) == 0;
    EXPECT_EQ(1, reports) << "one new RMC sentence, reported once";
    EXPECT_EQ(1, NmeaGGA()->count);
    EXPECT_EQ(-1, NmeaDecode("", 0)) << "nothing new since";

    // A cut sentence takes the next one with it (its bytes become fields, the checksum fails);
    // the one after starts cleanly. A '$' inside a name does not restart the parser either.
    feed("$GNGGA,1015");
    feed(with_sum(kRmc));
    EXPECT_EQ(1, NmeaRMC()->count);
    // The next sentence's "$GNRMC" is added to this name, giving " junk$GNRMC". That is 11
    // characters, under the limit of 13, so the sentence is read to its end as an unknown one
    // instead of being dropped for length.
    feed("$ junk");
    feed(with_sum(kRmc));
    EXPECT_EQ(1, NmeaRMC()->count);
    feed(with_sum(kRmc));
    EXPECT_EQ(2, NmeaRMC()->count);
}

TEST_F(Nmea, FieldSplitting) {
    unsigned char slots[25][25];
    // Filling with a non-zero byte means the strings compared below end only where GetFieldAll
    // wrote a terminator.
    memset(slots, 0x55, sizeof slots);
    // Each comma opens a field: "a", an empty one, "c", and a last one with nothing after it.
    EXPECT_EQ(3, GetFieldAll(",a,,c,", &slots[0][0], 25, 25)) << "the empty last field is not counted";
    EXPECT_STREQ("a", (char*)slots[0]);
    EXPECT_STREQ("", (char*)slots[1]) << "an empty field keeps its position";
    EXPECT_STREQ("c", (char*)slots[2]);
    EXPECT_EQ(-1, GetFieldAll(nullptr, &slots[0][0], 25, 25));
    EXPECT_EQ(-1, GetFieldAll(",a", &slots[0][0], 0, 25));
    EXPECT_EQ(-1, GetFieldAll(",a", &slots[0][0], 25, 0));

    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "," + std::to_string(i);
    memset(slots, 0x55, sizeof slots);
    std::string guarded(2 * 25, '\x55');
    // The return value counts the fields in the text, not those stored, so a caller must limit its
    // index to the slots it passed.
    EXPECT_EQ(30, GetFieldAll(thirty.c_str(), &slots[0][0], 25, 25));
    EXPECT_STREQ("24", (char*)slots[24]) << "only the first 25 are stored";

    unsigned char f[5];
    // Returns 0 for a field that was read, even when it was cut: with max 5, four characters and
    // the terminator are stored.
    EXPECT_EQ(0, GetAField("abcdefgh,", f, 5));
    EXPECT_STREQ("abcd", (char*)f) << "a long field keeps max-1 characters";
    // A '*' where a field would start means the fields are over, hence -1.
    EXPECT_EQ(-1, GetAField("*12", f, 5));
}

TEST_F(Nmea, GsvMessageNumbersOutsideOneToNineChangeNothing) {
    // The first number is the message total and the second this message's number. Both are tried
    // at 0 and at 10, just outside the accepted range.
    for (const char* body : {"GPGSV,1,0,04,01,10,000,20", "GPGSV,1,10,04,01,10,000,20", "GPGSV,0,1,04,01,10,000,20",
                             "GPGSV,10,1,04,01,10,000,20"}) {
        feed(with_sum(body));
        EXPECT_EQ(0, NmeaGSV()->count) << body;
    }
    // Each message covers four satellites, so message 3 starts at entry (3 - 1) * 4 = 8. With nine
    // in view it carries a single group.
    feed(with_sum("GPGSV,3,3,09,09,10,000,31"));
    EXPECT_EQ(1, NmeaGSV()->count);
    EXPECT_EQ(9, NmeaGSV()->sat[8].prn) << "message 3 fills entries 8 to 11";
    EXPECT_EQ(31, NmeaGSV()->sat[8].snr);
    EXPECT_EQ(0, NmeaGSV()->sat[9].prn) << "groups the sentence lacks are cleared";
}

// ---- the GPS record -----------------------------------------------------------------------------

struct RecordCase {
    const char* what;
    std::string rmc;
    int result;
    int status;
};

// Builds an RMC body with fixed time and course, without '$' or checksum, so it has to go through
// with_sum. The date is ddmmyy: "141226" is 14 December 2026.
std::string rmc(const char* status, const char* lat, const char* ns, const char* lon, const char* ew, const char* knots,
                const char* date) {
    return std::string("GNRMC,101530.00,") + status + "," + lat + "," + ns + "," + lon + "," + ew + "," + knots +
           ",87.6," + date + ",,,A";
}

TEST_F(Nmea, RecordValidity) {
    // The cases sit on both sides of each limit: years from 2005, months 1 to 12, days from 1, and
    // speed up to and including 1000 knots.
    const RecordCase cases[] = {
        {"valid", rmc("A", "3723.4567", "N", "12700.1234", "E", "10.0", "141226"), 0, 1},
        {"status V", rmc("V", "3723.4567", "N", "12700.1234", "E", "10.0", "141226"), -1, 0},
        {"year 2004", rmc("A", "3723.4567", "N", "12700.1234", "E", "10.0", "141204"), -1, 0},
        {"year 2005", rmc("A", "3723.4567", "N", "12700.1234", "E", "10.0", "141205"), 0, 1},
        {"month 13", rmc("A", "3723.4567", "N", "12700.1234", "E", "10.0", "141326"), -1, 0},
        // timegm would read these as the month or day before and set the clock wrong
        {"month 0", rmc("A", "3723.4567", "N", "12700.1234", "E", "10.0", "140026"), -1, 0},
        {"day 0", rmc("A", "3723.4567", "N", "12700.1234", "E", "10.0", "001226"), -1, 0},
        {"day 1 month 1", rmc("A", "3723.4567", "N", "12700.1234", "E", "10.0", "010126"), 0, 1},
        {"1000.1 knots", rmc("A", "3723.4567", "N", "12700.1234", "E", "1000.1", "141226"), -1, 0},
        {"1000.0 knots", rmc("A", "3723.4567", "N", "12700.1234", "E", "1000.0", "141226"), 0, 1},
    };
    for (const RecordCase& k : cases) {
        NmeaInit(nullptr);
        feed(with_sum(k.rmc));
        st_GPS gps;
        // Starts from non-zero bytes, so the all-zero record expected for a refused fix must have
        // been written by GetGpsInfo and cannot be left over.
        memset(&gps, 0xAA, sizeof gps);
        EXPECT_EQ(k.result, GetGpsInfo(nullptr, 0, 0, 0, &gps)) << k.what;
        // The unary plus makes a temporary copy. EXPECT_EQ takes its arguments by reference, which
        // cannot bind to a field of a packed struct; the plus also turns the byte into an int, so
        // a failure prints a number.
        EXPECT_EQ(k.status, +gps.byStatus) << k.what;
        if (k.result < 0) {
            st_GPS zero;
            memset(&zero, 0, sizeof zero);
            EXPECT_EQ(0, memcmp(&zero, &gps, sizeof gps)) << k.what << ": an invalid RMC gives the all-zero record";
        }
    }
    // The debug flag fills the record without the test.
    NmeaInit(nullptr);
    feed(with_sum(rmc("V", "3723.4567", "N", "12700.1234", "E", "10.0", "141226")));
    st_GPS gps;
    // The second argument is the debug flag. The call succeeds and fills the position although the
    // fix is marked V, so with the flag set a caller has to look at byStatus and not at the
    // result.
    EXPECT_EQ(0, GetGpsInfo(nullptr, 1, 0, 0, &gps));
    EXPECT_EQ(0, +gps.byStatus);
    EXPECT_DOUBLE_EQ(3723.4567, +gps.dLatitude);
}

TEST_F(Nmea, RecordConversions) {
    feed(with_sum(kGga));
    feed(with_sum("GPGSV,1,1,04,01,10,000,20,02,13,040,22,03,16,080,24,04,19,120,26"));
    // The record is put together from several sentences: altitude and hdop come from the GGA, the
    // satellites from the GSV, and position, speed, heading and date from this RMC. Latitude
    // 9512.0 is beyond the pole on purpose.
    feed(with_sum(rmc("A", "9512.0", "S", "12700.5", "W", "10.0", "141226")));
    st_GPS gps;
    GpsSatInfo sat;
    ASSERT_EQ(0, GetGpsInfo(&sat, 0, 0, 0, &gps));
    EXPECT_DOUBLE_EQ(-9000.0, +gps.dLatitude) << "cut to 9000 and negative for south";
    EXPECT_DOUBLE_EQ(-12700.5, +gps.dLongitude);
    EXPECT_EQ(19, +gps.wSpeed) << "10 knots = 18.52 km/h, rounded half up";
    EXPECT_EQ(124, +gps.wAltitude) << "GGA altitude 123.6";
    EXPECT_EQ(88, +gps.wHeading);
    EXPECT_EQ(2026, +gps.wYear);
    EXPECT_EQ(12, +gps.wMonth);
    EXPECT_EQ(14, +gps.wDay);
    EXPECT_EQ(10, +gps.wHour);
    EXPECT_EQ(15, +gps.wMinute);
    EXPECT_EQ(30, +gps.wSecond);
    // 14 December 2026 is a Monday, which would be 1 counting from Sunday, so this field does not
    // carry the weekday.
    EXPECT_EQ(0, +gps.wDayOfWeek);
    EXPECT_EQ(4, sat.in_view);
    EXPECT_EQ(26, sat.snr[3]);
    EXPECT_DOUBLE_EQ(0.8, sat.hdop);

    // The unit is applied when the record is built, not when the sentence is decoded: the same
    // RMC, read a second time without new input, now gives 12.02 cut to 12.
    NmeaSetSpeedUnit(1);
    ASSERT_EQ(0, GetGpsInfo(nullptr, 0, 0, 0, &gps));
    EXPECT_EQ(12, +gps.wSpeed) << "mph: 10 x 1.152 + 0.5";
}

// Fixes the record byte for byte: one status byte, two doubles at offsets 1 and 9, then eleven
// 16-bit fields from 17, which makes 39 bytes. Moving, widening or aligning a field breaks
// anything that reads the record as raw bytes.
TEST(GpsRecord, PackedLayout) {
    st_GPS g;
    memset(&g, 0, sizeof g);
    g.byStatus = 1;
    g.dLatitude = 3723.4567;
    g.dLongitude = -12700.5;
    g.wSpeed = 0x1234;
    g.wAltitude = -2;
    g.wHeading = 359;
    g.wYear = 2026;
    g.wMonth = 12;
    g.wDay = 14;
    g.wHour = 23;
    g.wMinute = 59;
    g.wSecond = 58;
    unsigned char b[39];
    memcpy(b, &g, sizeof b);
    double lat, lon;
    // The doubles start at odd offsets, so they are copied out instead of being read through a
    // double pointer.
    memcpy(&lat, b + 1, 8);
    memcpy(&lon, b + 9, 8);
    // Low byte first: -2 is FE FF, 359 (0x0167) is 67 01 and 2026 (0x07EA) is EA 07. The zero pair
    // between month 12 and day 14 is the weekday; the last pair is the milliseconds.
    const unsigned char tail[] = {0x34, 0x12, 0xFE, 0xFF, 0x67, 0x01, 0xEA, 0x07, 12, 0, 0, 0,
                                  14,   0,    23,   0,    59,   0,    58,   0,    0,  0};
    EXPECT_EQ(1, b[0]);
    EXPECT_DOUBLE_EQ(3723.4567, lat);
    EXPECT_DOUBLE_EQ(-12700.5, lon);
    EXPECT_EQ(0, memcmp(tail, b + 17, sizeof tail));
    EXPECT_EQ(17u, offsetof(st_GPS, wSpeed));
    EXPECT_EQ(37u, offsetof(st_GPS, wMilliseconds));
}

}  // namespace

namespace {

// A sentence's talker changed (GPGGA is read only as GNGGA), with its checksum made again here.
std::string retalk(const std::string& sentence, const char* from, const char* to) {
    std::string body = sentence.substr(1, sentence.find('*') - 1);
    if (body.compare(0, 2, from) == 0) body.replace(0, 2, to);
    return with_sum(body);
}

// Every sentence of a text, split at CR LF, each with a checksum that matches its body.
std::vector<std::string> sentences_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::string s = text.substr(at, end + 2 - at);
        // Rebuilding the whole sentence and comparing it also checks the form of the checksum: two
        // upper-case digits, directly before the CR LF.
        EXPECT_EQ(with_sum(s.substr(1, s.find('*') - 1)), s) << "checksum of " << s;
        out.push_back(s);
    }
    EXPECT_EQ(text.size(), at) << "nothing after the last CR LF";
    return out;
}

}  // namespace

// The records encoded and decoded again are the same records; the RMC sentence is pinned.
TEST_F(Nmea, EncodeThenDecodeGivesTheSameRecords) {
    feed(with_sum(kGga));
    feed(with_sum("GPGSV,2,1,05,01,10,000,20,02,13,040,22,03,16,080,24,04,19,120,26"));
    feed(with_sum("GPGSV,2,2,05,05,22,160,28"));
    feed(with_sum(kRmc));
    // Copied by value, because the accessors point at the parser's own records, which NmeaInit and
    // the second decoding overwrite.
    const st_NMEA_GGA gga = *NmeaGGA();
    const st_NMEA_GSV gsv = *NmeaGSV();
    const st_NMEA_RMC rmc = *NmeaRMC();

    char buf[1024];
    int n = NmeaEncode(buf, sizeof buf, nullptr);
    ASSERT_GT(n, 0);
    std::vector<std::string> s = sentences_of(std::string(buf, (size_t)n));
    ASSERT_EQ(4u, s.size()) << "GGA, two GSV, one RMC for both RMC rows";
    EXPECT_EQ(0u, s[0].find("$GPGGA,101530.00,3723.4567,N,12700.1234,E,1,09,0.8,123.6,M,18.1,M,,*"));
    // The two empty fields of kRmc come back as "0,0": the encoder writes values from the record,
    // which does not tell an empty field from zero.
    EXPECT_EQ(with_sum("GPRMC,101530.00,A,3723.4567,N,12700.1234,E,10.0,87.6,141226,0,0,A"), s[3]);
    // A buffer of exactly the returned length is refused, so a caller must allow for more than n
    // bytes.
    EXPECT_EQ(-1, NmeaEncode(buf, n, nullptr)) << "one byte short";

    NmeaInit(nullptr);
    // The encoder writes talker GP throughout, but the decoder takes GGA from GN only, so this
    // sentence alone needs its talker changed before it is fed back.
    feed(retalk(s[0], "GP", "GN"));
    for (size_t i = 1; i < s.size(); ++i) feed(s[i]);
    const st_NMEA_GGA& g = *NmeaGGA();
    EXPECT_EQ(gga.hour, g.hour);
    EXPECT_EQ(gga.second, g.second);
    EXPECT_DOUBLE_EQ(gga.latitude, g.latitude);
    EXPECT_EQ(gga.ns, g.ns);
    EXPECT_DOUBLE_EQ(gga.longitude, g.longitude);
    EXPECT_EQ(gga.ew, g.ew);
    EXPECT_EQ(gga.quality, g.quality);
    EXPECT_EQ(gga.satellites, g.satellites);
    EXPECT_DOUBLE_EQ(gga.hdop, g.hdop);
    EXPECT_DOUBLE_EQ(gga.altitude, g.altitude);
    EXPECT_DOUBLE_EQ(gga.geoid, g.geoid);
    EXPECT_EQ(gga.geoid_unit, g.geoid_unit);
    const st_NMEA_GSV& v = *NmeaGSV();
    EXPECT_EQ(gsv.messages, v.messages);
    EXPECT_EQ(gsv.in_view, v.in_view);
    // Compares the whole array, so the entries after the fifth satellite must match as well.
    EXPECT_EQ(0, memcmp(gsv.sat, v.sat, sizeof gsv.sat));
    const st_NMEA_RMC& r = *NmeaRMC();
    EXPECT_EQ(rmc.status, r.status);
    EXPECT_DOUBLE_EQ(rmc.latitude, r.latitude);
    EXPECT_DOUBLE_EQ(rmc.longitude, r.longitude);
    EXPECT_DOUBLE_EQ(rmc.speed, r.speed);
    EXPECT_DOUBLE_EQ(rmc.course, r.course);
    EXPECT_EQ(rmc.day, r.day);
    EXPECT_EQ(rmc.month, r.month);
    EXPECT_EQ(rmc.year, r.year);
    EXPECT_EQ(rmc.mode, r.mode);
}

TEST(NmeaChecksum, XorBetweenDollarAndStar) {
    EXPECT_EQ(0x23, MakeNMEACheckSum("$PSRF103,07,00,00,01*23"));
    // The '$' is optional and the XOR runs to the end of the text if there is no '*'. For "PMTK"
    // it is 0x02, and '1', '0', '4' take it through 0x33 and 0x03 to 0x37.
    EXPECT_EQ(0x37, MakeNMEACheckSum("PMTK104"));
    EXPECT_EQ(0, MakeNMEACheckSum(""));
}

// 3723.4567 is 37 degrees 23.4567 minutes: 23' 27.402".
TEST(NmeaCoordinates, WorkedValuesAndRoundTrips) {
    struct Case {
        double ddmm;
        int sign, deg, min, sec, ms;
    };
    // Sign 1 stands for negative. 17959.999999 is 179 degrees 59 minutes 59.99994 seconds, which
    // rounds to a full second and must carry through seconds and minutes to 180 degrees, never
    // leaving 60 in a field.
    const Case cases[] = {
        {3723.4567, 0, 37, 23, 27, 402}, {-12700.1234, 1, 127, 0, 7, 404}, {3723.0, 0, 37, 23, 0, 0},
        {0.0, 0, 0, 0, 0, 0}, {17959.999999, 0, 180, 0, 0, 0},  {5.5, 0, 0, 5, 30, 0},
    };
    for (const Case& c : cases) {
        for (int by_string = 0; by_string < 2; ++by_string) {
            Dms d;
            // Both conversions, the numeric one and the one by string, must give the same parts
            // for each value.
            ASSERT_EQ(0, by_string ? ddmm2dmsbystring(4, c.ddmm, &d) : ddmm2dms(c.ddmm, &d)) << c.ddmm;
            EXPECT_EQ(c.sign, d.sign) << c.ddmm;
            EXPECT_EQ(c.deg, d.degrees) << c.ddmm;
            EXPECT_EQ(c.min, d.minutes) << c.ddmm;
            EXPECT_EQ(c.sec, d.seconds) << c.ddmm;
            EXPECT_EQ(c.ms, d.milliseconds) << c.ddmm;
            // This value was rounded up to 180 degrees, so converting back gives 18000 and not the
            // input. The others are whole milliseconds and survive the round trip.
            if (c.ddmm != 17959.999999) {
                EXPECT_NEAR(c.ddmm, dms2ddmm(&d), 1e-9) << c.ddmm;
            }
        }
    }
    Dms d;
    // 30000.0 would be 300 degrees, which is refused.
    EXPECT_EQ(-1, ddmm2dms(30000.0, &d));
    EXPECT_EQ(-1, ddmm2dmsbystring(10, 3723.4567, &d));
    EXPECT_EQ(-1, ddmm2dms(3723.4567, nullptr));
    double whole;
    // The split goes toward zero and the fraction keeps the sign: -3.75 gives -3 and -0.75, not -4
    // and 0.25 as floor would.
    EXPECT_DOUBLE_EQ(-0.75, d_modf(-3.75, &whole));
    EXPECT_DOUBLE_EQ(-3.0, whole);
    EXPECT_DOUBLE_EQ(0.25, d_modf(2.25, &whole));
    EXPECT_DOUBLE_EQ(2.0, whole);
}
