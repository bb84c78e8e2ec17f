/*
 * Turns the receiver's byte stream into four static records and can write three of them back out
 * as sentences. Bytes go through a five-state parser that keeps a running XOR; a sentence that
 * ends properly is looked up by name in a table, and the row's decoder splits the field text into
 * fixed slots and overwrites its record. The parser and records live across calls, so a sentence
 * may arrive in pieces, and NmeaInit has to run first to give the records their defaults. Encoders
 * work from the same records, and the last part converts coordinates between ddmm.mmmm and
 * degrees, minutes, seconds.
 */
#include "nmea.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Only the standard library: the fuzz build compiles this file alone.

namespace {
// A grid of 25 slots of 25 bytes, one field to a slot. GetAField keeps one byte for the NUL, so a
// field longer than 24 characters is cut.
typedef unsigned char FieldArea[NMEA_FIELD_SLOTS][NMEA_FIELD_SLOT_SIZE];

st_NMEA_GGA g_gga;
st_NMEA_GSA g_gsa;
st_NMEA_GSV g_gsv;
st_NMEA_RMC g_rmc;

// State 0 waits for '$', 1 collects the name, 2 collects the field text, 3 and 4 take the two
// checksum digits.
struct Parser {
    int state;
    uint8_t checksum;
    uint8_t received;
    uint16_t length;
    int name_len;
    char name[16];
    char field[NMEA_FIELD_BUFFER];
};
Parser g_parser;
// Counts sentences handed to a decoder, including those the decoder then gives up on for too few
// fields.
uint32_t g_commandCount;
// The RMC count as the last NmeaDecode left it; a difference means a new RMC sentence.
uint16_t g_lastRmcCount;
// 0 or 1. NmeaInit leaves it alone, so the chosen unit outlives a parser reset.
int g_speedUnit;

// One slot as a NUL-terminated text. A slot the sentence did not reach may hold no NUL (the GGA
// decoder fills its area with 0xFF first), so the copy is bounded.
struct Field {
    char s[NMEA_FIELD_SLOT_SIZE + 1];
};
Field field_of(const FieldArea& area, int i) {
    Field f;
    memcpy(f.s, area[i], NMEA_FIELD_SLOT_SIZE);
    f.s[NMEA_FIELD_SLOT_SIZE] = 0;
    return f;
}
int num(const FieldArea& a, int i) { return atoi(field_of(a, i).s); }
double real(const FieldArea& a, int i) { return atof(field_of(a, i).s); }
char letter(const FieldArea& a, int i) { return (char)a[i][0]; }
// First `n` characters as a decimal number.
int leading(const FieldArea& a, int i, int from, int n) {
    // With "123519.00", from 2 and n 2 give "35", so 35. A field that ends early gives an empty
    // part and thus 0. The zeroed part needs n of 3 or less to stay terminated.
    Field f = field_of(a, i);
    char part[4] = {};
    size_t len = strlen(f.s);
    for (int k = 0; k < n && (size_t)(from + k) < len; ++k) part[k] = f.s[from + k];
    return atoi(part);
}
// A digit's value; anything else reads as 0, as malformed numbers do.
uint8_t digit(const FieldArea& a, int i) {
    unsigned char c = a[i][0];
    return c >= '0' && c <= '9' ? (uint8_t)(c - '0') : 0;
}

// Splits the fields after the sentence name into `a`; slots the sentence does not reach hold
// `fill`. False when there are four fields or fewer: nothing to decode.
bool split_fields(const char* buf, FieldArea& a, unsigned char fill) {
    // The parameter is a reference to the array, so sizeof covers the whole grid and not a
    // pointer.
    memset(a, fill, sizeof a);
    return GetFieldAll(buf, &a[0][0], NMEA_FIELD_SLOTS, NMEA_FIELD_SLOT_SIZE) > 4;
}
// hhmmss of a time field.
void time_of(const FieldArea& a, int i, uint8_t* hour, uint8_t* minute, uint8_t* second) {
    *hour = (uint8_t)leading(a, i, 0, 2);
    *minute = (uint8_t)leading(a, i, 2, 2);
    *second = (uint8_t)leading(a, i, 4, 2);
}

void ResetGPGGA(void*) {
    memset(&g_gga, 0, sizeof g_gga);
    g_gga.alt_unit = 'M';
    g_gga.geoid_unit = 'M';
}
void ResetGPGSA(void*) {
    memset(&g_gsa, 0, sizeof g_gsa);
    g_gsa.mode = 'M';
    g_gsa.fix = 1;
}
void ResetGPGSV(void*) { memset(&g_gsv, 0, sizeof g_gsv); }
void ResetGPRMC(void*) {
    // The defaults describe no fix: status 'V' and year 2000 are both refused by GetGpsInfo until
    // a real sentence is decoded.
    memset(&g_rmc, 0, sizeof g_rmc);
    g_rmc.status = 'V';
    g_rmc.day = 1;
    g_rmc.month = 1;
    g_rmc.year = 2000;
}

// Slot 0 is the first field after the name. A letter the sentence does not reach becomes 0xFF, one
// that is present but empty becomes 0; letter_text drops both.
void DecodeGPGGA(const char* buf, void*) {
    FieldArea a;
    if (!split_fields(buf, a, 0xFF)) return;  // fields the sentence lacks read as 0
    time_of(a, 0, &g_gga.hour, &g_gga.minute, &g_gga.second);
    g_gga.latitude = real(a, 1);
    g_gga.ns = letter(a, 2);
    g_gga.longitude = real(a, 3);
    g_gga.ew = letter(a, 4);
    g_gga.quality = digit(a, 5);
    g_gga.satellites = (uint8_t)leading(a, 6, 0, 2);
    g_gga.hdop = real(a, 7);
    g_gga.altitude = real(a, 8);
    g_gga.alt_unit = letter(a, 9);
    g_gga.geoid = real(a, 10);
    g_gga.geoid_unit = letter(a, 11);
    g_gga.count++;
}

// GPGSA and GNGSA rows share this record, so the last sentence received wins. Slots 2 to 13 hold
// the satellites and 14 to 16 the three dilution values; entries of sats from 12 on stay 0.
void DecodeGPGSA(const char* buf, void*) {
    FieldArea a;
    if (!split_fields(buf, a, 0)) return;
    g_gsa.mode = letter(a, 0);
    g_gsa.fix = digit(a, 1);
    for (int i = 0; i < 12; ++i) g_gsa.sats[i] = (uint16_t)leading(a, 2 + i, 0, 2);
    g_gsa.pdop = real(a, 14);
    g_gsa.hdop = real(a, 15);
    g_gsa.vdop = real(a, 16);
    g_gsa.count++;
}

void DecodeGPGSV(const char* buf, void*) {
    FieldArea a;
    if (!split_fields(buf, a, 0)) return;
    int messages = num(a, 0);
    if (messages < 1 || messages > 9) return;
    int index = num(a, 1);
    // The limit of 9 keeps the array index in range: message 9, group 3 writes sat[(9 - 1) * 4 +
    // 3], which is 35, the last of the 36 entries.
    if (index < 1 || index > 9) {
        printf("GPGSV___%04d: ", __LINE__);
        printf("Msg Num : %d\n", index);
        return;
    }
    g_gsv.messages = (uint8_t)messages;
    g_gsv.in_view = (uint16_t)num(a, 2);
    // Groups the sentence does not carry (the last message of a set) are cleared: no satellite
    // of an earlier set stays listed.
    for (int g = 0; g < 4; ++g) {
        // Message 2, group 1 goes to sat[5] and reads slots 7 to 10. The highest slot read is 18,
        // within the 25.
        st_NMEA_GSV_SAT& s = g_gsv.sat[(index - 1) * 4 + g];
        int f = 3 + g * 4;
        s.prn = (uint16_t)num(a, f);
        s.elevation = (uint16_t)num(a, f + 1);
        s.azimuth = (uint16_t)num(a, f + 2);
        s.snr = (uint16_t)num(a, f + 3);
    }
    g_gsv.count++;
}

// A sentence with status 'V' is stored and counted like a valid one; GetGpsInfo judges validity
// later.
void DecodeGPRMC(const char* buf, void*) {
    FieldArea a;
    if (!split_fields(buf, a, 0)) return;
    time_of(a, 0, &g_rmc.hour, &g_rmc.minute, &g_rmc.second);
    g_rmc.status = letter(a, 1);
    g_rmc.latitude = real(a, 2);
    g_rmc.ns = letter(a, 3);
    g_rmc.longitude = real(a, 4);
    g_rmc.ew = letter(a, 5);
    g_rmc.speed = real(a, 6);
    g_rmc.course = real(a, 7);
    // The date is ddmmyy: "141226" gives day 14, month 12 and year 2000 + 26.
    g_rmc.day = (uint8_t)leading(a, 8, 0, 2);
    g_rmc.month = (uint8_t)leading(a, 8, 2, 2);
    g_rmc.year = (uint16_t)(2000 + leading(a, 8, 4, 2));
    g_rmc.magvar = (uint8_t)num(a, 9);
    g_rmc.magvar_dir = (uint8_t)num(a, 10);
    g_rmc.mode = letter(a, 11);
    g_rmc.count++;
}

// Appends one sentence "$<body>*CS\r\n" at buf[*len]; false when it does not fit.
bool put_sentence(char* buf, int size, int* len, const char* fmt, ...) {
    char body[NMEA_FIELD_BUFFER + 16];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(body, sizeof body, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so a value of sizeof body or more means the text was
    // cut and its checksum would be of a broken sentence.
    if (n < 0 || n >= (int)sizeof body) return false;
    // snprintf needs room for its NUL too, so a sentence that fills the rest exactly counts as not
    // fitting. *len moves only on success and leaves out the NUL, which the next sentence
    // overwrites.
    int room = size - *len;
    int m = room > 0 ? snprintf(buf + *len, (size_t)room, "$%s*%02X\r\n", body, MakeNMEACheckSum(body)) : -1;
    if (m < 0 || m >= room) return false;
    *len += m;
    return true;
}

// A letter field as it was received; a missing one (0 or the GGA decoder's 0xFF) stays empty.
const char* letter_text(char c, char* out) {
    // Returns `out`, so each letter in one format call needs its own two-byte buffer; a shared one
    // would print the same letter everywhere.
    unsigned char u = (unsigned char)c;
    out[0] = u > ' ' && u < 0x7F ? c : 0;
    out[1] = 0;
    return out;
}

// One sentence name with its record and operations. A null encode means the sentence can be read
// but is not written by NmeaEncode.
struct Row {
    const char* name;
    void* record;
    void (*reset)(void*);
    void (*decode)(const char*, void*);
    int (*encode)(char*, int, void*);
};
// The accepted sentences; GGA only under the GN talker, GSV only under GP.
const Row kTable[] = {
    {"GNGGA", &g_gga, ResetGPGGA, DecodeGPGGA, EncodeGPGGA}, {"GPGSA", &g_gsa, ResetGPGSA, DecodeGPGSA, nullptr},
    {"GNGSA", &g_gsa, ResetGPGSA, DecodeGPGSA, nullptr},     {"GPGSV", &g_gsv, ResetGPGSV, DecodeGPGSV, EncodeGPGSV},
    {"GPRMC", &g_rmc, ResetGPRMC, DecodeGPRMC, EncodeGPRMC}, {"GNRMC", &g_rmc, ResetGPRMC, DecodeGPRMC, EncodeGPRMC},
};

// The first matching row wins, and a name that matches no row is dropped without being counted.
void NmeaDispatchSentence() {
    for (const Row& r : kTable) {
        if (!r.decode) continue;
        // Prefix match over the row name's length, so "GPRMCX" is read as GPRMC.
        if (strncmp(g_parser.name, r.name, strlen(r.name)) != 0) continue;
        r.decode(g_parser.field, r.record);
        g_commandCount++;
        return;
    }
}

int hex_value(char c) {
    // Upper-case letters follow the digits: 'A' is 65 - 55 = 10 and 'F' is 70 - 55 = 15.
    unsigned char u = (unsigned char)c;
    return u >= '0' && u <= '9' ? u - '0' : u - 55;
}
}  // namespace

int total_messages = (int)(sizeof kTable / sizeof kTable[0]);

// Keeps counting past the end of `dst`, so a long field is cut and not refused. With max 25, a
// field of 30 characters stores 24 and puts the NUL at index 24.
int GetAField(const char* src, unsigned char* dst, int max) {
    int n = 0;
    while (src[n] && src[n] != ',' && src[n] != '*') {
        if (n < max - 1) dst[n] = (unsigned char)src[n];
        ++n;
    }
    dst[n < max - 1 ? n : max - 1] = 0;
    return n == 0 ? -1 : 0;
}

int GetFieldAll(const char* src, unsigned char* dst, int count, int size) {
    if (!src || !dst || count == 0 || size <= 0) return -1;
    int n = 0;
    // A field begins after each comma, so `src` must start with the comma that follows the
    // sentence name. ",1,,3" gives three fields, the second an empty string.
    for (const char* p = src; *p && *p != '*'; ++p) {
        if (*p != ',') continue;
        // A comma that ends the text opens no field: ",1," counts one, and the slot after it keeps
        // the caller's fill.
        if (p[1] == 0) break;
        // Fields beyond `count` are still counted but not stored, so the result can be larger than
        // the number of slots.
        if (n < count) GetAField(p + 1, dst + n * size, size);
        ++n;
    }
    return n;
}

void NmeaDecodeChar(char c) {
    Parser& p = g_parser;
    switch (p.state) {
        case 0:
            if (c == '$') {
                p.checksum = 0;
                p.length = 0;
                p.name_len = 0;
                p.state = 1;
            }
            break;
        case 1:
            if (c == ',' || c == '*') {
                p.name[p.name_len] = 0;
                p.checksum ^= (uint8_t)c;
                // The separator is kept as the first character because GetFieldAll finds a field
                // only behind a comma.
                p.field[0] = c;
                p.length = 1;
                p.state = 2;
            } else {
                p.name[p.name_len++] = c;
                p.checksum ^= (uint8_t)c;
                // The fourteenth character drops the sentence. A name that survives has at most
                // 13, so its NUL lands at index 13 at the latest, inside name[16].
                if (p.name_len >= NMEA_NAME_MAX + 1) p.state = 0;
            }
            break;
        case 2:
            // The '*' itself is left out of the XOR, as MakeNMEACheckSum does when writing.
            if (c == '*') {
                p.field[p.length] = 0;
                p.state = 3;
            } else if (c == '\r') {
                // No checksum: dispatched unchecked.
                p.field[p.length] = 0;
                NmeaDispatchSentence();
                p.state = 0;
            } else {
                p.checksum ^= (uint8_t)c;
                p.field[p.length++] = c;
                // Giving up once the buffer is full keeps length at 255 or less while in this
                // state, so the NUL written at '*' or CR always has a place.
                if (p.length >= NMEA_FIELD_BUFFER) p.state = 0;
            }
            break;
        case 3: {
            int v = hex_value(c);
            // For a checksum of 0x0A, "A" matches here at once, while "0A" gives 0 first and is
            // settled in state 4. For "00" the first digit already matches; the second arrives in
            // state 0 and is ignored, so the sentence is dispatched once.
            if (v == p.checksum) {  // a one-digit checksum
                NmeaDispatchSentence();
                p.state = 0;
            } else {
                // The first digit is the high half: "4F" gives 0x40 here and 0x4F after the next
                // character.
                p.received = (uint8_t)((unsigned)v << 4);
                p.state = 4;
            }
            break;
        }
        case 4:
            p.received = (uint8_t)(p.received | (unsigned)hex_value(c));
            // A mismatch drops the sentence silently. Either way the parser waits for the next
            // '$', and the CR LF is skipped in state 0.
            if (p.received == p.checksum) NmeaDispatchSentence();
            p.state = 0;
            break;
        default:
            p.state = 0;
            break;
    }
}

int NmeaInit(void*) {
    memset(&g_parser, 0, sizeof g_parser);
    g_commandCount = 0;
    // Rows that share a record reset it twice, which changes nothing.
    for (const Row& r : kTable)
        if (r.reset) r.reset(r.record);
    // Taken after the resets, so a first NmeaDecode that completes no RMC sentence returns -1.
    g_lastRmcCount = g_rmc.count;
    return 0;
}

// Reports once per call however many RMC sentences the bytes held. Comparing for equality keeps
// working when the 16-bit count wraps from 65535 to 0.
int NmeaDecode(const char* data, int len, void*, int) {
    for (int i = 0; data && i < len; ++i) NmeaDecodeChar(data[i]);
    if (g_rmc.count == g_lastRmcCount) return -1;
    g_lastRmcCount = g_rmc.count;
    return 0;
}

int NmeaSetSpeedUnit(int unit) {
    g_speedUnit = unit ? 1 : 0;
    return 0;
}
int NmeaGetSpeedUnit() { return g_speedUnit; }

const st_NMEA_GGA* NmeaGGA() { return &g_gga; }
const st_NMEA_GSA* NmeaGSA() { return &g_gsa; }
const st_NMEA_GSV* NmeaGSV() { return &g_gsv; }
const st_NMEA_RMC* NmeaRMC() { return &g_rmc; }
uint32_t NmeaCommandCount() { return g_commandCount; }

// ---- sentences from the records ---------------------------------------------------------------

uint8_t MakeNMEACheckSum(const char* s) {
    if (!s) return 0;
    if (*s == '$') ++s;
    // For "$A,B*" the XOR is 0x41 ^ 0x2C ^ 0x42 = 0x2F, the same for "A,B" without the marks.
    uint8_t c = 0;
    for (; *s && *s != '*'; ++s) c ^= (uint8_t)*s;
    return c;
}

int EncodeGPGGA(char* buf, int size, void* p) {
    const st_NMEA_GGA* g = static_cast<const st_NMEA_GGA*>(p);
    if (!buf || !g) return -1;
    char ns[2], ew[2], au[2], gu[2];
    int len = 0;
    // The widths count the point and decimals, so degrees keep their leading zeros: latitude
    // 807.038 prints as "0807.0380" and longitude 1131 as "01131.0000".
    if (!put_sentence(buf, size, &len, "GPGGA,%02u%02u%02u.00,%09.4f,%s,%010.4f,%s,%u,%02u,%.1f,%.1f,%s,%.1f,%s,,",
                      g->hour, g->minute, g->second, g->latitude, letter_text(g->ns, ns), g->longitude,
                      letter_text(g->ew, ew), g->quality, g->satellites, g->hdop, g->altitude,
                      letter_text(g->alt_unit, au), g->geoid, letter_text(g->geoid_unit, gu)))
        return -1;
    return len;
}

int EncodeGPGSV(char* buf, int size, void* p) {
    const st_NMEA_GSV* g = static_cast<const st_NMEA_GSV*>(p);
    if (!buf || !g) return -1;
    int in_view = g->in_view < NMEA_SAT_ENTRIES ? g->in_view : NMEA_SAT_ENTRIES;
    // Rounded up to whole groups of four: 9 satellites need (9 + 3) / 4 = 3 messages, the last
    // with one satellite. With none in view one message still goes out, without groups.
    int messages = (in_view + 3) / 4;
    if (messages < 1) messages = 1;
    if (messages > 9) messages = 9;
    int len = 0;
    for (int m = 1; m <= messages; ++m) {
        char sats[4 * 20 + 1] = "";
        int at = 0;
        for (int k = 0; k < 4; ++k) {
            int i = (m - 1) * 4 + k;
            if (i >= in_view) break;
            const st_NMEA_GSV_SAT& s = g->sat[i];
            at += snprintf(sats + at, sizeof sats - (size_t)at, ",%02u,%02u,%03u,%02u", s.prn, s.elevation, s.azimuth,
                           s.snr);
        }
        if (!put_sentence(buf, size, &len, "GPGSV,%d,%d,%02u%s", messages, m, g->in_view, sats)) return -1;
    }
    return len;
}

int EncodeGPRMC(char* buf, int size, void* p) {
    const st_NMEA_RMC* r = static_cast<const st_NMEA_RMC*>(p);
    if (!buf || !r) return -1;
    char st[2], ns[2], ew[2], mode[2];
    int len = 0;
    // The variation's direction is kept as the number it was read as, so it goes out as one.
    if (!put_sentence(buf, size, &len, "GPRMC,%02u%02u%02u.00,%s,%09.4f,%s,%010.4f,%s,%.1f,%.1f,%02u%02u%02u,%u,%u,%s",
                      r->hour, r->minute, r->second, letter_text(r->status, st), r->latitude, letter_text(r->ns, ns),
                      r->longitude, letter_text(r->ew, ew), r->speed, r->course, r->day, r->month,
                      (unsigned)(r->year % 100), r->magvar, r->magvar_dir, letter_text(r->mode, mode)))
        return -1;
    return len;
}

// Sentences follow table order, each encoder writing behind the one before. On failure the buffer
// may already hold earlier sentences, so its content counts only when the result is not -1.
int NmeaEncode(char* buf, int size, void*) {
    if (!buf || size <= 0) return -1;
    int total = 0;
    buf[0] = 0;
    for (size_t i = 0; i < sizeof kTable / sizeof kTable[0]; ++i) {
        const Row& r = kTable[i];
        if (!r.encode) continue;
        // GPRMC and GNRMC share one record: it goes out once.
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || (kTable[j].encode == r.encode && kTable[j].record == r.record);
        if (seen) continue;
        int n = r.encode(buf + total, size - total, r.record);
        if (n < 0) return -1;
        total += n;
    }
    return total;
}

// ---- coordinates ------------------------------------------------------------------------------

double d_modf(double value, double* whole) {
    // Rounding toward zero gives the fraction the sign of the value: -2.5 splits into -2 and -0.5.
    double w = value < 0 ? ceil(value) : floor(value);
    if (whole) *whole = w;
    return value - w;
}

namespace {
// From whole degrees and minutes and the minute's fraction in milliseconds (0 to 60000, rounded;
// a full minute carries over).
int fill_dms(bool negative, long degrees, long minutes, long frac_ms, Dms* out) {
    if (frac_ms >= 60000) {
        frac_ms -= 60000;
        ++minutes;
    }
    // Minutes of 60 to 99 can come straight from the input digits, not only from the carry: 4875
    // becomes 49 degrees 15 minutes.
    if (minutes >= 60) {
        minutes -= 60;
        ++degrees;
    }
    // Checked after the carries, which may have added a degree, and before `out` is touched, so a
    // refused value leaves it unchanged.
    if (degrees > 255) return -1;
    out->sign = negative ? 1 : 0;
    out->degrees = (uint8_t)degrees;
    out->minutes = (uint8_t)minutes;
    out->seconds = (uint8_t)(frac_ms / 1000);
    out->milliseconds = (uint16_t)(frac_ms % 1000);
    return 0;
}
}  // namespace

int ddmm2dms(double ddmm, Dms* out) {
    // Written as a negated "less than" so that NaN is refused too. 25600 would be 256 degrees,
    // more than the 8-bit field holds.
    if (!out || !(fabs(ddmm) < 25600.0)) return -1;
    double a = fabs(ddmm);
    double degrees;
    // 4807.038 gives 48 degrees, then 7 minutes, and 0.038 * 60000 = 2280 ms, stored as 2 s and
    // 280 ms.
    d_modf(a / 100.0, &degrees);
    double minutes;
    double frac = d_modf(a - degrees * 100.0, &minutes);
    // Rounded to the millisecond: 0.4567' is 27.402 s, not 27.401999...
    return fill_dms(ddmm < 0, (long)degrees, (long)minutes, lround(frac * 60000.0), out);
}

double dms2ddmm(const Dms* in) {
    if (!in) return 0.0;
    // 48 degrees 7 minutes 2.280 s gives 4800 + 7 + 2280 / 60000 = 4807.038.
    double v = in->degrees * 100.0 + in->minutes + (in->seconds * 1000.0 + in->milliseconds) / 60000.0;
    return in->sign ? -v : v;
}

int ddmm2dmsbystring(int decimals, double ddmm, Dms* out) {
    if (!out || decimals < 0 || decimals > 9 || !(fabs(ddmm) < 25600.0)) return -1;
    char text[40];
    // Printing may round up to the next whole number: 25599.99999 with 4 decimals becomes
    // "25600.0000", which passes the check above and is refused by fill_dms at 256 degrees.
    snprintf(text, sizeof text, "%.*f", decimals, fabs(ddmm));
    const char* dot = strchr(text, '.');
    size_t whole_len = dot ? (size_t)(dot - text) : strlen(text);
    long whole = 0;
    for (size_t i = 0; i < whole_len; ++i) whole = whole * 10 + (text[i] - '0');
    // "4807.0380" gives frac 380 and scale 10000, so (380 * 120000 + 10000) / 20000 = 2280 ms.
    // Nine decimals keep the product near 1.2e14, well within long long.
    long long frac = 0, scale = 1;
    for (const char* c = dot ? dot + 1 : ""; *c; ++c) {
        frac = frac * 10 + (*c - '0');
        scale *= 10;
    }
    // The minute fraction in milliseconds, rounded half up, in whole numbers.
    long frac_ms = (long)((frac * 60000 * 2 + scale) / (scale * 2));
    return fill_dms(ddmm < 0, whole / 100, whole % 100, frac_ms, out);
}
