// SMS PDU codec.
#include "pdu.h"

#include <ctype.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {
constexpr int kPduSize = 1024;  // service-centre part, header and 140 octets of user data in hex
// The two limits describe the same space: 160 septets of 7 bits are 1120 bits, which is exactly
// 140 octets. Changing one without the other would let packed text outgrow the user data.
constexpr int kMaxSeptets = 160;
constexpr int kMaxOctets = 140;

// GSM 03.38 basic table: Unicode code point of each 7-bit code (0x1B is the escape).
const unsigned short kGsmBasic[128] = {
    '@',    0x00A3, '$',    0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, '\n',   0x00D8, 0x00F8, '\r',   0x00C5, 0x00E5,
    0x0394, '_',    0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398, 0x039E, 0x001B, 0x00C6, 0x00E6, 0x00DF, 0x00C9,
    ' ',    '!',    '"',    '#',    0x00A4, '%',    '&',    '\'',   '(',    ')',    '*',    '+',    ',',    '-',    '.',    '/',
    '0',    '1',    '2',    '3',    '4',    '5',    '6',    '7',    '8',    '9',    ':',    ';',    '<',    '=',    '>',    '?',
    0x00A1, 'A',    'B',    'C',    'D',    'E',    'F',    'G',    'H',    'I',    'J',    'K',    'L',    'M',    'N',    'O',
    'P',    'Q',    'R',    'S',    'T',    'U',    'V',    'W',    'X',    'Y',    'Z',    0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,
    0x00BF, 'a',    'b',    'c',    'd',    'e',    'f',    'g',    'h',    'i',    'j',    'k',    'l',    'm',    'n',    'o',
    'p',    'q',    'r',    's',    't',    'u',    'v',    'w',    'x',    'y',    'z',    0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,
};
// Escape table: code after 0x1B and its code point.
const struct {
    unsigned char code;
    // Both columns are search keys: gsm_from_utf8 looks for ch and gsm_to_utf8 looks for code, so
    // one entry serves both directions.
    unsigned short ch;
} kGsmEscape[] = {{0x0A, 0x000C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
                  {0x3C, '['},    {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC}};

// Next code point of UTF-8 text; an invalid sequence gives one byte and -1.
int next_code_point(const unsigned char* s, int len, int* used) {
    unsigned char c = s[0];
    // The lead byte alone fixes the sequence length, from 1 to 4. A continuation byte or any other
    // bit pattern gives 0 and is treated as invalid below.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || n > len) {
        *used = 1;
        return -1;
    }
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9 this gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    int cp = n == 1 ? c : c & (0x7F >> n);
    for (int i = 1; i < n; i++) {
        // On a broken sequence only the lead byte is consumed, so the caller resumes at the next
        // byte and a valid character that follows is not swallowed.
        if ((s[i] & 0xC0) != 0x80) {
            *used = 1;
            return -1;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    *used = n;
    return cp;
}

// Writes one to three bytes without a terminator, or returns -1 and leaves `out` untouched when
// they do not fit. Three bytes are enough because gsm_to_utf8 passes values from the two tables or
// a blank, the highest being 0x20AC.
int put_utf8(unsigned cp, char* out, int room) {
    char b[4];
    int n;
    if (cp < 0x80) {
        b[0] = (char)cp;
        n = 1;
    } else if (cp < 0x800) {
        b[0] = (char)(0xC0 | (cp >> 6));
        b[1] = (char)(0x80 | (cp & 0x3F));
        n = 2;
    } else {
        b[0] = (char)(0xE0 | (cp >> 12));
        b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        b[2] = (char)(0x80 | (cp & 0x3F));
        n = 3;
    }
    if (n > room) return -1;
    memcpy(out, b, (size_t)n);
    return n;
}

bool is_hex(char c) { return isxdigit((unsigned char)c) != 0; }

// The memory is zeroed, so a new field reads as an empty string. It comes from calloc because the
// destructor and the setters release these fields with free.
char* new_text(int size) { return (char*)calloc(1, (size_t)size); }

// Octets of a header written as hex pairs each followed by one blank (the last one may go
// without), or -1 when it is not in that form or too long to leave room for user data.
int udh_octets(const char* udh) {
    int octets = 0;
    for (const char* p = udh; *p;) {
        // The first digit is tested before the second, so p[1] is not looked at when the text has
        // already ended at p[0].
        if (!isxdigit((unsigned char)p[0]) || !isxdigit((unsigned char)p[1])) return -1;
        if (++octets > PDU_MAX_UDH_OCTETS) return -1;
        p += 2;
        // The blank between pairs is compulsory because text2pdu takes a pair every three
        // characters: "05 00" counts as two octets, while "0500" is refused.
        if (*p == ' ')
            p++;
        else if (*p)
            return -1;
    }
    return octets;
}

// Unpacks `septets` 7-bit values from hex octets (starting at bit `fill`); -1 / -2 as pdu2text.
int unpack7(const char* hex, int septets, int fill, unsigned char* out, int* error_position) {
    // Rounds up to whole octets: 10 septets from bit 0 are 70 bits, so (70 + 7) / 8 = 9 octets, or
    // 18 hex digits, must be present. All of them are checked before any is decoded, since
    // octet2bin does no checking of its own.
    int octets = (fill + septets * 7 + 7) / 8;
    for (int i = 0; i < octets * 2; i++) {
        if (!hex[i]) {
            *error_position = i;
            return -2;
        }
        if (!is_hex(hex[i])) {
            *error_position = i;
            return -1;
        }
    }
    for (int i = 0; i < septets; i++) {
        // Septets are packed with the lowest bit first and run across octet borders. With no fill,
        // septet 1 starts at bit 7: its lowest bit is the top bit of octet 0 and the other six are
        // the low bits of octet 1.
        int bit = fill + i * 7;
        int v = 0;
        for (int b = 0; b < 7; b++, bit++) {
            int octet = octet2bin(hex + (bit / 8) * 2);
            v |= ((octet >> (bit % 8)) & 1) << b;
        }
        out[i] = (unsigned char)v;
    }
    return septets;
}

// The user data header at `hex` (user data after its length octet) into the two texts; returns
// its octets including the length octet, or -1.
int read_udh(const char* hex, char* udh_hex, char* udh_text) {
    int udhl = octet2bin_check(hex);
    if (udhl < 0) return -1;
    std::string groups;
    // The bound is inclusive because the length octet itself is copied too: a length of 5 gives
    // six groups, such as "05 00 03 2A 02 01 ". This is the blank-separated form that udh_octets
    // and text2pdu accept, so generate can use a parsed header again.
    for (int i = 0; i <= udhl; i++) {
        if (octet2bin_check(hex + 2 * i) < 0) return -1;
        // Only whole groups that fit a 512-byte text are kept. Later octets are still checked and
        // still count in the result, so the caller skips the right amount of user data.
        if (groups.size() + 3 <= 511) {
            groups.append(hex + 2 * i, 2);
            groups += ' ';
        }
    }
    if (udh_hex) snprintf(udh_hex, 512, "%s", groups.c_str());
    if (udh_text) {
        // A header whose elements do not add up is not fatal: the explanation gets "ERROR" after
        // whatever was decoded, and the message is still read. explain_udh empties the text before
        // it can fail, so strlen is valid here.
        if (explain_udh(udh_text, groups.c_str()) < 0) {
            size_t n = strlen(udh_text);
            snprintf(udh_text + n, 512 - n, "%sERROR", n ? ", " : "");
        }
    }
    return udhl + 1;
}

// The user data length octet at `pdu`, cut to `max`; `*expected` gets it uncut. -2 when it is
// missing, -1 when it is not hex (the error position 0), as pdu2text and pdu2binary answer.
int user_data_length(const char* pdu, int max, int* expected, int* error_position) {
    int udl = octet2bin_check(pdu);
    if (udl < 0) {
        *error_position = 0;
        // octet2bin_check answers -1 or -2 when a digit is absent and -3 or -4 when one is not
        // hex; these four are folded into the two codes that the public decoders return.
        return udl == -1 || udl == -2 ? -2 : -1;
    }
    if (expected) *expected = udl;
    return udl > max ? max : udl;
}

// Address field of a PDU: length, type of address and the number in semi-octets (digit pairs
// swapped, an odd count filled with 'F'). The destination's length counts its digits, the
// service centre's the octets after the length octet.
std::string address_field(const char* digits, int type, bool length_in_octets) {
    // For "12345" the padded text "12345F" becomes "2143F5" after the swap. With type 0x91 the
    // destination form is "05912143F5" (five digits), and the service-centre form is "04912143F5"
    // (the type octet plus three number octets).
    std::string semi = digits;
    const int count = (int)semi.size();
    if (count % 2) semi += 'F';
    swapchars(&semi[0]);
    char head[5];
    snprintf(head, sizeof head, "%02X%02X", length_in_octets ? (int)semi.size() / 2 + 1 : count, type);
    return head + semi;
}
}  // namespace

// ---- module functions ----------------------------------------------------------------------

int octet2bin(const char* octet) {
    // Masking with 0xDF folds lower case to upper, so 'a' and 'A' both give 10. Nothing is
    // validated: callers must know that both characters are hex digits, or use octet2bin_check.
    auto v = [](char c) { return c >= 'A' ? (c & 0xDF) - 'A' + 10 : c - '0'; };
    return v(octet[0]) * 16 + v(octet[1]);
}

// Checks from left to right, so a string that ends early is never read past its terminator. The
// negative codes tell a missing first or second digit (-1, -2) from a non-hex one (-3, -4), and
// parsers use this to report "too short" apart from "invalid".
int octet2bin_check(const char* octet) {
    if (!octet || !octet[0]) return -1;
    if (!octet[1]) return -2;
    if (!is_hex(octet[0])) return -3;
    if (!is_hex(octet[1])) return -4;
    return octet2bin(octet);
}

// Reduces a number as typed to the characters that go into an address field. A leading 's' is
// copied through but not counted, '*' and '#' become the semi-octet codes A and B, and a '+' is
// dropped like other punctuation. `out` needs 22 bytes: the 's', 20 digits and the terminator. On
// -1 it is left empty, without the 's'.
int pdu_number_digits(const char* number, char* out) {
    char* o = out;
    if (*number == 's') *o++ = *number++;
    int digits = 0;
    for (; *number; number++) {
        char c = *number;
        if (c == '*')
            c = 'A';
        else if (c == '#')
            c = 'B';
        else if (c < '0' || c > '9')
            continue;  // blanks, dashes, brackets of a number as people write it
        if (digits == 20) {
            // Cut short it would dial another number: none at all.
            out[0] = 0;
            return -1;
        }
        *o++ = c;
        digits++;
    }
    *o = 0;
    return digits;
}

// Swaps in place, and applying it twice to text of even length restores the original, so it serves
// both for building and for reading addresses and time stamps. With an odd length the last
// character stays where it is.
int swapchars(char* text) {
    int n = (int)strlen(text);
    for (int i = 0; i + 1 < n; i += 2) {
        char c = text[i];
        text[i] = text[i + 1];
        text[i + 1] = c;
    }
    return n;
}

// Returns the number of septets written. The codes are not terminated and may contain 0, which is
// the code of '@', so callers must carry the count and not use strlen. Characters in neither
// table, and invalid UTF-8 bytes, become '?'.
int gsm_from_utf8(const char* text, int length, char* codes, int max_septets) {
    int n = 0;
    const unsigned char* s = (const unsigned char*)text;
    for (int i = 0; i < length;) {
        int used;
        int cp = next_code_point(s + i, length - i, &used);
        i += used;
        int code = -1, escape = -1;
        if (cp >= 0) {
            // Code 0x1B is left out of the search so that an escape character in the text cannot
            // turn into the escape code and change the meaning of the septet after it; it ends up
            // as '?'.
            for (int k = 0; k < 128 && code < 0; k++)
                if (k != 0x1B && kGsmBasic[k] == cp) code = k;
            if (code < 0)
                for (auto& e : kGsmEscape)
                    if (e.ch == cp) escape = e.code;
        }
        if (escape >= 0) {
            // An escaped character needs two septets and is dropped whole when only one is left.
            // With 159 of 160 used, a euro sign (0x1B 0x65) ends the conversion, where half of it
            // would leave a dangling escape.
            if (n + 2 > max_septets) break;
            codes[n++] = 0x1B;
            codes[n++] = (char)escape;
        } else {
            if (n + 1 > max_septets) break;
            codes[n++] = (char)(code >= 0 ? code : '?');
        }
    }
    return n;
}

// Takes one septet per input byte, ignoring the top bit, and returns the length of the UTF-8 text
// in bytes, which can differ from `length`: one septet can grow to three bytes, while an escape
// pair yields one character.
int gsm_to_utf8(const char* codes, int length, char* out, int size) {
    int n = 0;
    for (int i = 0; i < length; i++) {
        unsigned char c = (unsigned char)codes[i] & 0x7F;
        unsigned cp = kGsmBasic[c];
        // An escape uses up the next septet as well, hence the extra step of i. An escape as the
        // last septet has nothing to select and becomes a blank.
        if (c == 0x1B && i + 1 < length) {
            unsigned char e = (unsigned char)codes[i + 1] & 0x7F;
            cp = ' ';  // unknown extension: shown as a blank, as phones do
            for (auto& x : kGsmEscape)
                if (x.code == e) cp = x.ch;
            i++;
        } else if (c == 0x1B) {
            cp = ' ';
        }
        // One byte is held back for the terminator. A character that does not fit ends the text,
        // so the result never stops in the middle of a UTF-8 sequence.
        int w = put_utf8(cp, out + n, size - 1 - n);
        if (w < 0) break;
        n += w;
    }
    if (size > 0) out[n] = 0;
    return n;
}

// Appends the header and the packed text as hex to the string already in `out`, so `out` must be
// terminated and have room for up to 280 more digits. The user data length octet is not written:
// the return value is that length in septets, header included, and the caller places it.
int text2pdu(const char* codes, int length, char* out, const char* udh) {
    int octets = 0;
    std::string hex;
    if (udh) {
        // Each step passes a pair and its blank. The break covers a last pair without a blank,
        // where a further step of three would jump over the terminator.
        for (int i = 0; udh[i] && udh[i + 1]; i += 3) {
            hex.append(udh + i, 2);
            octets++;
            if (!udh[i + 2]) break;
        }
    }
    // Text after a header starts on a septet border, so the header is charged as whole septets and
    // the gap is filled with zero bits. Six octets are 48 bits: (48 + 6) / 7 = 7 septets, one fill
    // bit, and 153 septets left for text.
    int header_septets = octets ? (octets * 8 + 6) / 7 : 0;
    int fill = octets ? (7 - octets % 7) % 7 : 0;
    if (length > kMaxSeptets - header_septets) length = kMaxSeptets - header_septets;
    if (length < 0) length = 0;
    unsigned char packed[500] = {0};
    for (int i = 0; i < length; i++) {
        int bit = fill + i * 7;
        unsigned v = (unsigned char)codes[i] & 0x7F;
        for (int b = 0; b < 7; b++, bit++)
            if (v & (1u << b)) packed[bit / 8] |= (unsigned char)(1u << (bit % 8));
    }
    // Counts the octets after the header. With six header octets and 153 septets this is (1 + 1071
    // + 7) / 8 = 134, which together with the header fills the 140 octets exactly.
    int used = (fill + length * 7 + 7) / 8;
    if (used == 0) used = 1;  // an empty text still gives one octet
    char* o = out + strlen(out);
    memcpy(o, hex.data(), hex.size());
    o += hex.size();
    for (int i = 0; i < used; i++) o += sprintf(o, "%02X", packed[i]);
    *o = 0;
    return length + header_septets;
}

// Like text2pdu, appends to the string in `out` and leaves the length octet to the caller.
// Anything beyond 140 octets is cut, and the return value says how many were taken.
int binary2pdu(const char* data, int length, char* out) {
    if (length > kMaxOctets) length = kMaxOctets;
    char* o = out + strlen(out);
    for (int i = 0; i < length; i++) o += sprintf(o, "%02X", (unsigned char)data[i]);
    *o = 0;
    return length;
}

// Decodes user data starting at its length octet into unterminated-style GSM codes: a 0 is added
// at the end, but '@' is also 0, so the returned count is what bounds the text. The result is -1
// for bad characters and -2 for missing ones, with the position counted from `pdu`. `out` needs
// 161 bytes, and the header texts, when given, need 512 each.
int pdu2text(const char* pdu, char* out, int* length, int* expected, int with_header, char* udh_hex,
             char* udh_text, int* error_position) {
    int pos = 0;
    int* ep = error_position ? error_position : &pos;
    int udl = user_data_length(pdu, kMaxSeptets, expected, ep);
    if (udl < 0) return udl;
    const char* ud = pdu + 2;
    int skip = 0;
    if (with_header) {
        int h = read_udh(ud, udh_hex, udh_text);
        if (h < 0) {
            *ep = 2;
            return -1;
        }
        // The length counts septets and includes the header, so the header's share is rounded up:
        // 6 octets take 7 septets. The whole field is unpacked from bit 0 and these first septets
        // are thrown away, which passes over the fill bits without separate handling.
        skip = (h * 8 + 6) / 7;
        // A header that claims more than the declared length leaves an empty text, not a negative
        // count. pdu2binary treats the same case as an error.
        if (skip > udl) skip = udl;
    }
    unsigned char septets[kMaxSeptets];
    int r = unpack7(ud, udl, 0, septets, ep);
    if (r < 0) {
        *ep += 2;
        return r;
    }
    int n = udl - skip;
    for (int i = 0; i < n; i++) out[i] = (char)septets[skip + i];
    out[n] = 0;
    if (length) *length = n;
    return n;
}

// Shortcut for user data without a header: any header present would come out as ordinary septets.
// Errors are still told by the return value, but their position is lost.
int pdu2text0(const char* pdu, char* out) { return pdu2text(pdu, out, nullptr, nullptr, 0, nullptr, nullptr, nullptr); }

// The 8-bit counterpart of pdu2text, with the same error codes and positions. Here the length
// octet counts octets, so the header is skipped by its own octet count without rounding. `out`
// needs 141 bytes and may hold zero octets, so use the returned length.
int pdu2binary(const char* pdu, char* out, int* length, int* expected, int with_header, char* udh_hex,
               char* udh_text, int* error_position) {
    int pos = 0;
    int* ep = error_position ? error_position : &pos;
    int udl = user_data_length(pdu, kMaxOctets, expected, ep);
    if (udl < 0) return udl;
    const char* ud = pdu + 2;
    // The whole field is checked before anything is decoded, so that octet2bin can be used
    // unchecked below and a failure leaves `out` unwritten.
    for (int i = 0; i < udl * 2; i++) {
        if (!ud[i]) {
            *ep = 2 + i;
            return -2;
        }
        if (!is_hex(ud[i])) {
            *ep = 2 + i;
            return -1;
        }
    }
    int skip = 0;
    if (with_header) {
        skip = read_udh(ud, udh_hex, udh_text);
        if (skip < 0 || skip > udl) {
            *ep = 2;
            return -1;
        }
    }
    int n = udl - skip;
    for (int i = 0; i < n; i++) out[i] = (char)octet2bin(ud + 2 * (skip + i));
    out[n] = 0;
    if (length) *length = n;
    return n;
}

// Lists the elements of a header given as hex, with or without blanks, starting at its length
// octet. "05 00 03 2A 02 01" gives "Length=6, [00]Concatenated short messages, 8-bit reference
// number". Returns the octets including the length octet, or -1, in which case `out` (512 bytes)
// keeps what was decoded up to the fault.
int explain_udh(char* out, const char* hex) {
    char copy[1024];
    int n = 0;
    for (const char* p = hex; *p && n < 1023; ++p)
        if (*p != ' ') copy[n++] = *p;
    copy[n] = 0;
    out[0] = 0;
    int udhl = octet2bin_check(copy);
    if (udhl < 0) return -1;
    std::string text = "Length=" + std::to_string(udhl + 1);
    int pos = 2;
    int end = 2 + udhl * 2;
    // Guarantees that the declared header is really there, so in the loop copy + pos is within the
    // text and copy + pos + 2 is at worst its terminator, which octet2bin_check reports as
    // missing.
    if (n < end) return -1;
    while (pos < end) {
        int id = octet2bin_check(copy + pos);
        int len = octet2bin_check(copy + pos + 2);
        // Each element is an identifier, a length and that many octets. One that would run past
        // the header's end stops the walk instead of reading the message text as header data.
        if (id < 0 || len < 0 || pos + 4 + len * 2 > end) {
            snprintf(out, 512, "%s", text.c_str());
            return -1;
        }
        const char* name;
        if (id <= 26) {
            // Indexed directly by the identifier, so the list must keep one entry for each value
            // from 0 to 26, in order, to match the test above.
            static const char* const names[] = {
                "Concatenated short messages, 8-bit reference number",
                "Special SMS Message Indication",
                "Reserved",
                "unknown",
                "Application port addressing scheme, 8 bit address",
                "Application port addressing scheme, 16 bit address",
                "SMSC Control Parameters",
                "UDH Source Indicator",
                "Concatenated short message, 16-bit reference number",
                "Wireless Control Message Protocol",
                "Text Formatting",
                "Predefined Sound",
                "User Defined Sound (iMelody max 128 bytes)",
                "Predefined Animation",
                "Large Animation (16*16 times 4 = 32*4 =128 bytes)",
                "Small Animation (8*8 times 4 = 8*4 =32 bytes)",
                "Large Picture (32*32 = 128 bytes)",
                "Small Picture (16*16 = 32 bytes)",
                "Variable Picture",
                "User prompt indicator",
                "Extended Object",
                "Reused Extended Object",
                "Compression Control",
                "Object Distribution Indicator",
                "Standard WVG object",
                "Character Size WVG object",
                "Extended Object Data Request Command",
            };
            name = names[id];
        } else if (id <= 31) {
            name = "Reserved for future EMS features";
        } else if (id == 32) {
            name = "RFC 822 E-Mail Header";
        } else if (id == 33) {
            name = "Hyperlink format element";
        } else if (id == 34) {
            name = "Reply Address Element";
        } else if (id == 35) {
            name = "Enhanced Voice Mail Information";
        } else if (id >= 112 && id <= 127) {
            name = "(U)SIM Toolkit Security Headers";
        } else if (id >= 128 && id <= 159) {
            name = "SME to SME specific use";
        } else if (id >= 192 && id <= 223) {
            name = "SC specific use";
        } else {
            name = "Reserved for future use";
        }
        char item[160];
        snprintf(item, sizeof item, ", [%.2s]%s", copy + pos, name);
        // An entry that would overflow the 512-byte result is left out whole, while the walk goes
        // on so that later elements are still checked.
        if (text.size() + strlen(item) < 512) text += item;
        pos += 4 + len * 2;
    }
    snprintf(out, 512, "%s", text.c_str());
    return udhl + 1;
}

// Turns the status octet of a report into text, cut to `size` if necessary. Exact values come
// first; the default branch then covers the SC-specific ranges, and whatever is left stays
// "unknown".
void explain_status(char* out, int size, int s) {
    const char* t = "unknown";
    switch (s) {
        case 0x00: t = "Ok, short message received by the SME"; break;
        case 0x01: t = "Ok, short message forwarded by the SC to the SME but the SC is unable to confirm delivery"; break;
        case 0x02: t = "Ok, short message replaced by the SC"; break;
        case 0x20: t = "Still trying, congestion"; break;
        case 0x21: t = "Still trying, SME busy"; break;
        case 0x22: t = "Still trying, no response sendr SME"; break;
        case 0x23: t = "Still trying, service rejected"; break;
        case 0x24: t = "Still trying, quality of service not available"; break;
        case 0x25: t = "Still trying, error in SME"; break;
        case 0x40: t = "Error, remote procedure error"; break;
        case 0x41: t = "Error, incompatible destination"; break;
        case 0x42: t = "Error, connection rejected by SME"; break;
        case 0x43: t = "Error, not obtainable"; break;
        case 0x44:
        case 0x64: t = "Error, quality of service not available"; break;
        case 0x45: t = "Error, no interworking available"; break;
        case 0x46: t = "Error, SM validity period expired"; break;
        case 0x47: t = "Error, SM deleted by originating SME"; break;
        case 0x48: t = "Error, SM deleted by SC administration"; break;
        case 0x49: t = "Error, SM does not exist"; break;
        case 0x60: t = "Error, congestion"; break;
        case 0x61: t = "Error, SME busy"; break;
        case 0x62: t = "Error, no response sendr SME"; break;
        case 0x63: t = "Error, service rejected"; break;
        case 0x65: t = "Error, error in SME"; break;
        default:
            if (s >= 0x30 && s <= 0x3F) t = "Temporary error, SC specific, unknown";
            if ((s >= 0x50 && s <= 0x5F) || (s >= 0x70 && s <= 0x7F)) t = "Permanent error, SC specific, unknown";
            break;
    }
    snprintf(out, (size_t)size, "%s", t);
}

// ---- PDU ---------------------------------------------------------------------------------------

PDU::PDU() { m_pdu = new_text(kPduSize); }

// Prepares an object for parse, working on its own copy of the text. A null text is kept as a null
// m_pdu, which parse reports as an error.
PDU::PDU(const char* text) {
    m_mode = nullptr;
    m_pdu = text ? strdup(text) : nullptr;
    m_cursor = m_pdu;
    m_error = new_text(1024);
}

PDU::~PDU() {
    char* texts[] = {m_pdu, m_message, m_smsc, m_number, m_explain, m_date, m_time, m_udh_explain, m_udh, m_error};
    for (char* t : texts) free(t);
}

// A negative length means that `bytes` is a terminated string. Binary data must pass its length,
// since it may contain zeros; the terminator added here is not counted in m_message_len.
void PDU::setMessage(const char* bytes, int length) {
    if (!bytes) return;
    if (length < 0) length = (int)strlen(bytes);
    free(m_message);
    m_message = (char*)malloc((size_t)length + 1);
    memcpy(m_message, bytes, (size_t)length);
    m_message[length] = 0;
    m_message_len = length;
}

void PDU::setSMSC(const char* number) {
    if (!number) return;
    free(m_smsc);
    m_smsc = strdup(number);
}

void PDU::setNumber(const char* number) {
    if (!number) return;
    free(m_number);
    m_number = strdup(number);
}

void PDU::setAlphabet(Alphabet alphabet) { m_alphabet = alphabet; }

// Null or an empty string removes the header and counts as success. The previous header is gone
// even when the new one is refused, so after a false result the message is built without any
// header.
bool PDU::setUDH(const char* udh_hex) {
    free(m_udh);
    m_udh = nullptr;
    m_udhi = false;
    if (!udh_hex || !udh_hex[0]) return true;
    // The user data is built in a fixed buffer: a header must leave room for it.
    if (udh_octets(udh_hex) < 0) return false;
    m_udh = strdup(udh_hex);
    m_udhi = m_udh != nullptr;
    return m_udhi;
}

// Builds an SMS-SUBMIT as hex from the fields set before, and returns its length in characters.
// The order is: convert the text, build both addresses, pack the user data, then write everything,
// because the user data length comes before the data it measures.
int PDU::generate() {
    if (!m_pdu) m_pdu = new_text(kPduSize);
    // A header from a parsed PDU has not been through setUDH: it is used only when it fits.
    const bool with_udh = m_udhi && m_udh && udh_octets(m_udh) > 0;
    const char* msg = m_message ? m_message : "";
    int msg_len = m_message ? m_message_len : 0;

    // UCS-2 works on a converted copy, so every call packs the message as it was set.
    std::string ucs2;
    if (m_alphabet == UCS2) {
        iconv_t cd = iconv_open("UTF-16BE", "UTF-8");
        if (cd != (iconv_t)-1) {
            char buf[kMaxOctets + 4];
            char* in = const_cast<char*>(msg);
            size_t in_left = (size_t)msg_len;
            char* o = buf;
            // The limit is 140 although the buffer is slightly larger. iconv writes whole
            // characters only, so a surrogate pair that does not fit is left out rather than
            // split.
            size_t out_left = kMaxOctets;
            iconv(cd, &in, &in_left, &o, &out_left);  // stops where 140 octets are full
            iconv_close(cd);
            ucs2.assign(buf, (size_t)(o - buf));
        }
        msg = ucs2.data();
        msg_len = (int)ucs2.size();
    }

    // Destination: 's' marks a national number.
    char dest[32];
    if (pdu_number_digits(m_number ? m_number : "", dest) < 0) dest[0] = 0;
    const bool national = dest[0] == 's';
    // The 's' is a marker for this code and must not reach the address, hence the offset. Without
    // any digits the field is "0091" or "0081", a length of zero and the type.
    const std::string da = address_field(dest + (national ? 1 : 0), national ? 0x81 : 0x91, false);

    // Service centre: cleaned as the destination is (a setting may be written "+82 10-9876-5432");
    // a leading '0' (or 's') marks a national number. None, or one too long to be a number: the
    // modem's own.
    char smsc[32];
    if (pdu_number_digits(m_smsc ? m_smsc : "", smsc) < 0) smsc[0] = 0;
    const bool sc_marked = smsc[0] == 's';
    const char* sc = smsc + (sc_marked ? 1 : 0);
    const std::string sca = sc[0] ? address_field(sc, sc_marked || sc[0] == '0' ? 0x81 : 0x91, true) : "00";

    // Bit 0x10 announces a validity octet and must agree with the layout written below: the "old"
    // form has no such octet, every other mode has one. A null mode counts as "new". Bits 0x40 and
    // 0x20 are the ones parse reads back as m_udhi and m_srr.
    int first = 0x01 | (with_udh ? 0x40 : 0) | (strcmp(m_mode ? m_mode : "new", "old") ? 0x10 : 0) |
                (m_srr ? 0x20 : 0);
    // Bits 2 and 3 carry the alphabet, as parseDeliver reads them: 0x04 gives 1 for 8-bit data and
    // 0x08 gives 2 for UCS-2.
    int dcs = m_alphabet == BINARY8 ? 0x04 : m_alphabet == UCS2 ? 0x08 : 0x00;
    if (m_flash) dcs |= 0x10;

    // Must start out empty, because text2pdu and binary2pdu append at the first terminator. A full
    // 140 octets take 280 digits.
    char ud[600] = "";
    int udl;
    if (m_alphabet == GSM7) {
        char codes[kMaxSeptets];
        int header_septets = 0;
        // The header's share is taken off before the conversion, with the same rounding as in
        // text2pdu. If only text2pdu did the cutting, it would cut by septets and could part an
        // escape from its code.
        if (with_udh) header_septets = (udh_octets(m_udh) * 8 + 6) / 7;
        int n = gsm_from_utf8(msg, msg_len, codes, kMaxSeptets - header_septets);
        udl = text2pdu(codes, n, ud, with_udh ? m_udh : nullptr);
    } else if (with_udh) {
        int octets = 0;
        char* o = ud;
        for (const char* p = m_udh; *p; ++p)
            if (*p != ' ') *o++ = *p;
        *o = 0;
        octets = (int)strlen(ud) / 2;
        int room = kMaxOctets - octets;
        // binary2pdu appends after the header digits and returns the message octets alone, so the
        // header is added back. The length is in octets here, in septets for GSM text.
        udl = binary2pdu(msg, msg_len < room ? msg_len : room, ud) + octets;
    } else {
        udl = binary2pdu(msg, msg_len, ud);
    }

    int pid = 0;
    // The system settings replace the whole coding octet, including the alphabet and flash bits
    // chosen above. A replace type changes only pid, and counts only when neither system setting
    // applies. The "old" layout writes 00 in place of pid.
    if (m_system_msg == 1) {
        pid = 0x40;
        dcs = 0xF4;
    } else if (m_system_msg == 2) {
        pid = 0x7F;
        dcs = 0xF6;
    } else if (m_replace_type >= 1 && m_replace_type <= 7) {
        pid = 0x40 + m_replace_type;
    }

    int sc_part = 0;
    if (m_mode && strcmp(m_mode, "old") == 0) {
        snprintf(m_pdu, kPduSize, "%02X00%s00%02X%02X", first, da.c_str(), dcs, udl);
    } else {
        // Anything outside 0 to 255 becomes 255, so the value always fills exactly two hex digits
        // and cannot shift the fields after it.
        int vp = m_validity < 0 || m_validity > 255 ? 255 : m_validity;
        sc_part = snprintf(m_pdu, kPduSize, "%s", sca.c_str());
        snprintf(m_pdu + sc_part, (size_t)(kPduSize - sc_part), "%02X00%s%02X%02X%02X%02X", first, da.c_str(),
                 pid, dcs, vp, udl);
    }
    strncat(m_pdu, ud, (size_t)(kPduSize - 1 - (int)strlen(m_pdu)));
    int len = (int)strlen(m_pdu);
    // Counts the octets without the service-centre part, the figure a modem expects with its PDU
    // send command. In the "old" layout no such part is written and the whole PDU counts.
    m_tpdu_len = (len - sc_part) / 2;
    return len;
}

// ---- parsing -----------------------------------------------------------------------------------

void PDU::reset() {
    char** texts[] = {&m_number, &m_explain, &m_smsc, &m_message, &m_date, &m_time, &m_udh_explain, &m_udh};
    // In the order of the pointers above. These sizes are repeated as literal limits where the
    // fields are written, so change both together. 560 bytes hold 160 septets at up to three UTF-8
    // bytes each, 480 in all.
    int sizes[] = {64, 1024, 64, 560, 32, 32, 512, 512};
    for (int i = 0; i < 8; i++) {
        free(*texts[i]);
        *texts[i] = new_text(sizes[i]);
    }
    if (!m_error) m_error = new_text(1024);
    m_udhi = m_srr = m_is_report = false;
    m_message_len = 0;
}

// Replaces the previous text, so only the latest error or warning survives. It does not stop
// anything: the callers decide by their return value.
void PDU::setError(const char* text) {
    if (!m_error) m_error = new_text(1024);
    snprintf(m_error, 1024, "%s", text);
}

// Reads the type from `hex` if given, otherwise from `value`, and describes it in m_explain. Bits
// 4 to 6 select the kind and the low four bits the numbering plan: 0x91 gives "international,
// ISDN/telephone". Returns the type, or -1 with m_explain unchanged.
int PDU::explainAddressType(const char* hex, int value) {
    int type = hex ? octet2bin_check(hex) : value;
    if (type < 0) return -1;
    if (!m_explain) m_explain = new_text(1024);
    static const char* const kinds[] = {"unknown", "international", "national", "network specific",
                                        "subsciber", "alphanumeric", "abbreviated", "reserved"};
    const char* plan;
    switch (type & 0x0F) {
        case 0: plan = "unknown"; break;
        case 1: plan = "ISDN/telephone"; break;
        case 3: plan = "data"; break;
        case 4: plan = "telex"; break;
        case 8: plan = "national"; break;
        case 9: plan = "private"; break;
        case 10: plan = "ERMES"; break;
        default: plan = "reserved"; break;
    }
    snprintf(m_explain, 1024, "%s, %s", kinds[(type >> 4) & 7], plan);
    return type;
}

// Reads the service-centre address and moves the cursor past it only on success. Its length counts
// octets including the type: "04912143F5" holds 4 octets, of which three are digits, giving
// "12345", and the cursor moves by 10.
int PDU::parseSMSC() {
    int len = octet2bin_check(m_cursor);
    if (len < 0) {
        setError("Invalid sender SMSC address length");
        return 0;
    }
    // Zero means that no address and no type octet follow; m_smsc stays empty as reset left it.
    if (len == 0) {
        m_cursor += 2;
        return 1;
    }
    // The upper limit also bounds the local buffers: 64 octets leave at most 126 number digits,
    // which fit buf, and in the alphanumeric case 72 septets, which fit codes.
    if (len < 2 || len > 64) {
        setError("Invalid sender SMSC address length");
        return 0;
    }
    if ((int)strlen(m_cursor) < 2 + len * 2) {
        setError("Reading SMSC address: PDU is too short");
        return 0;
    }
    int type = octet2bin_check(m_cursor + 2);
    if (type < 0) {
        setError("Invalid sender SMSC address type");
        return 0;
    }
    if (!(type & 0x80)) {
        setError("Missing bit 7 in sender SMSC address type");
        return 0;
    }
    std::string addr(m_cursor + 4, (size_t)(len - 1) * 2);
    if (((type >> 4) & 7) == 5) {
        for (char c : addr)
            if (!is_hex(c)) {
                setError("Invalid character(s) in alphanumeric SMSC address");
                return 0;
            }
        char codes[kMaxSeptets + 1];
        int err = 0;
        // Each hex digit carries four bits, so 14 digits are 56 bits and give 8 characters;
        // leftover bits are padding.
        int n = unpack7(addr.c_str(), (int)addr.size() * 4 / 7, 0, (unsigned char*)codes, &err);
        gsm_to_utf8(codes, n < 0 ? 0 : n, m_smsc, 64);
    } else {
        char buf[140];
        snprintf(buf, sizeof buf, "%s", addr.c_str());
        swapchars(buf);
        size_t n = strlen(buf);
        // After the swap the filler of an odd-length number is the last character, and it goes
        // before the digit check, which would refuse it.
        if (n && (buf[n - 1] == 'F' || buf[n - 1] == 'f')) buf[--n] = 0;
        for (size_t i = 0; i < n; i++)
            if (!isdigit((unsigned char)buf[i])) {
                setError("Invalid character(s) in numeric SMSC address");
                return 0;
            }
        // A longer number is no address: cutting it would give another number.
        if (n >= 64) {
            setError("Numeric SMSC address too long");
            return 0;
        }
        memcpy(m_smsc, buf, n + 1);
    }
    explainAddressType(nullptr, type);
    m_cursor += 2 + len * 2;
    return 1;
}

// Sender (DELIVER) or recipient (STATUS-REPORT) address at the cursor, after its length and type.
int PDU::readAddress(bool sender, char* out) {
    // Unlike the service centre's, this length counts semi-octets without the type. A sender may
    // have none, a recipient needs at least one.
    int len = octet2bin_check(m_cursor);
    if (len < 0 || len > 64 || (!sender && len < 1)) {
        setError(sender ? "Invalid sender address length" : "Invalid recipient address length");
        return 0;
    }
    int type = octet2bin_check(m_cursor + 2);
    if (type < 0) {
        setError(sender ? "Invalid sender address type" : "Invalid recipient address type");
        return 0;
    }
    if (!(type & 0x80)) {
        setError(sender ? "Missing bit 7 in sender address type" : "Missing bit 7 in recipient address type");
        return 0;
    }
    m_cursor += 4;
    // Digits come in whole octets, so an odd count is rounded up: 5 digits occupy 6 characters,
    // the extra one being the filler.
    int chars = (len + 1) / 2 * 2;
    if ((int)strlen(m_cursor) < chars) {
        setError(sender && ((type >> 4) & 7) == 5 ? "Reading sender address (alphanumeric): PDU is too short"
                                                   : "Reading address length and address type: PDU is too short");
        return 0;
    }
    std::string addr(m_cursor, (size_t)chars);
    if (((type >> 4) & 7) == 5) {
        char codes[kMaxSeptets + 1];
        int err = 0;
        // The length is in units of four bits here too: 7 semi-octets are 28 bits, or 4
        // characters.
        int n = unpack7(addr.c_str(), len * 4 / 7, 0, (unsigned char*)codes, &err);
        if (n < 0) {
            setError("Reading alphanumeric sender address: Invalid character(s)");
            return 0;
        }
        gsm_to_utf8(codes, n, out, 64);
    } else {
        char buf[140];
        snprintf(buf, sizeof buf, "%s", addr.c_str());
        swapchars(buf);
        int n = (int)strlen(buf);
        // The declared length and the filler must agree: after the swap an odd count has to end in
        // F and an even one must not. A mismatch means that the length or the digits are wrong.
        if (len % 2) {
            if (n == 0 || (buf[n - 1] != 'F' && buf[n - 1] != 'f')) {
                setError("Length of numeric sender address is odd, but not terminated with 'F'.\n");
                return 0;
            }
            buf[--n] = 0;
        } else if (n && (buf[n - 1] == 'F' || buf[n - 1] == 'f')) {
            setError("Length of numeric sender address is even, but still was terminated with 'F'.\n");
            return 0;
        }
        for (int i = 0; i < n; i++)
            if (!isdigit((unsigned char)buf[i]) && buf[i] != '*' && buf[i] != '#') {
                setError("Invalid character(s) in sender address.\n");
                return 0;
            }
        if (n >= 64) {
            setError("Sender address too long.\n");
            return 0;
        }
        memcpy(out, buf, (size_t)n + 1);
    }
    // Overwrites the description that parseSMSC left, so after a successful parse m_explain
    // describes the sender or recipient.
    explainAddressType(nullptr, type);
    m_cursor += chars;
    return 1;
}

// A 7-octet time stamp at the cursor: the service-centre stamp into m_date and m_time, or the
// discharge stamp of a status report into `discharge_text` (32 bytes). Value faults are only
// warnings.
int PDU::readTimestamp(bool discharge, const char* short_text, char* discharge_text) {
    if ((int)strlen(m_cursor) < 14) {
        setError(short_text);
        return 0;
    }
    char ts[15];
    memcpy(ts, m_cursor, 14);
    ts[14] = 0;
    // Each octet is stored with its digits reversed, so a month of 12 arrives as "21". After the
    // swap the pairs are year, month, day, hour, minute, second and time zone.
    swapchars(ts);
    // Stops before the time zone, which need not be decimal; it is only checked for hex further
    // down and is not kept.
    for (int i = 0; i < 12; i++) {
        if (!isdigit((unsigned char)ts[i])) {
            setError(discharge ? "Invalid character(s) in Discharge Timestamp"
                     : i < 6   ? "Invalid character(s) in date of Service Centre Time Stamp"
                               : "Invalid character(s) in time of Service Centre Time Stamp");
            return 0;
        }
    }
    auto v = [&](int i) { return (ts[i] - '0') * 10 + ts[i + 1] - '0'; };
    bool date_ok = v(2) >= 1 && v(2) <= 12 && v(4) >= 1 && v(4) < 32;
    bool time_ok = v(6) <= (discharge ? 24 : 23) && v(8) < 60 && v(10) < 60;
    if (octet2bin_check(m_cursor + 12) < 0) {
        setError(discharge ? "Invalid character(s) in Time Zone of Discharge Time Stamp"
                           : "Invalid character(s) in Time Zone of Service Centre Time Stamp");
        return 0;
    }
    if (discharge) {
        // Out-of-range values leave a warning but the stamp is still stored and the cursor moves
        // on, unlike the non-digit cases above. If date and time of a service-centre stamp are
        // both wrong, the time warning is the one that remains.
        if (!date_ok || !time_ok) setError("Invalid values(s) in Discharge Timestamp.");
        snprintf(discharge_text, 32, "%c%c-%c%c-%c%c %c%c:%c%c:%c%c", ts[0], ts[1], ts[2],
                 ts[3], ts[4], ts[5], ts[6], ts[7], ts[8], ts[9], ts[10], ts[11]);
    } else {
        if (!date_ok) setError(m_is_report ? "Invalid value(s) in date of SMSC Timestamp."
                                           : "Invalid values(s) in date of Service Centre Time Stamp.\n");
        if (!time_ok) setError(m_is_report ? "Invalid value(s) in time of SMSC Timestamp."
                                           : "Invalid values(s) in time of Service Centre Time Stamp.\n");
        snprintf(m_date, 32, "%c%c-%c%c-%c%c", ts[0], ts[1], ts[2], ts[3], ts[4], ts[5]);
        snprintf(m_time, 32, "%c%c:%c%c:%c%c", ts[6], ts[7], ts[8], ts[9], ts[10], ts[11]);
    }
    m_cursor += 14;
    return 1;
}

// Reads a received message from the sender address to the end of the user data. m_udhi must
// already be set from the first octet, since it decides whether the user data starts with a
// header.
int PDU::parseDeliver() {
    if ((int)strlen(m_cursor) < 4) {
        setError("Reading address length and address type: PDU is too short");
        return 0;
    }
    if (!readAddress(true, m_number)) return 0;
    // Twenty characters are two each for the protocol identifier, the coding octet and the user
    // data length, plus fourteen for the time stamp.
    if ((int)strlen(m_cursor) < 20) {
        setError("Reading TP-PID, TP-DSC, TP-SCTS and TP-UDL: PDU is too short");
        return 0;
    }
    int pid = octet2bin_check(m_cursor);
    if (pid < 0) {
        setError("Invalid protocol identifier");
        return 0;
    }
    // Inverse of the replace type in generate: 0x43 gives 3. Other identifiers leave m_replace as
    // it is.
    if (pid >= 0x40 && pid <= 0x47) m_replace = pid - 0x40;
    int dcs = octet2bin_check(m_cursor + 2);
    if (dcs < 0) {
        setError("Invalid data encoding scheme");
        return 0;
    }
    int alphabet = (dcs >> 2) & 3;
    if (alphabet == 3) {
        setError("Invalid alphabet in data encoding scheme: value 3 is not supported");
        return 0;
    }
    // The cast needs BINARY8 and UCS2 to have the values 1 and 2, the same bits that generate
    // writes into the coding octet.
    m_alphabet = alphabet == 0 ? GSM7 : (Alphabet)alphabet;
    m_flash = (dcs & 0x10) && !(dcs & 0x01);
    m_cursor += 4;
    if (!readTimestamp(false, "Reading TP-PID, TP-DSC, TP-SCTS and TP-UDL: PDU is too short", nullptr)) return 0;

    int expected = 0, length = 0, pos = 0;
    if (m_alphabet == GSM7) {
        char codes[kMaxSeptets + 1];
        int n = pdu2text(m_cursor, codes, &length, &expected, m_udhi, m_udh, m_udh_explain, &pos);
        if (n < 0) {
            setError("Error while reading TP-UD (GSM text)");
            return 0;
        }
        gsm_to_utf8(codes, n, m_message, 560);
        m_message_len = n;
    } else {
        // The octets go straight into m_message. For UCS-2 they are still UTF-16BE at this point,
        // usually with zero octets among them, and parse converts them afterwards using
        // m_message_len.
        int n = pdu2binary(m_cursor, m_message, &length, &expected, m_udhi, m_udh, m_udh_explain, &pos);
        if (n < 0) {
            char text[64];
            snprintf(text, sizeof text, "Error while reading TP-UD: %s", m_alphabet == BINARY8 ? "binary" : "UCS2 text");
            setError(text);
            return 0;
        }
        m_message_len = n;
    }
    return 1;
}

// Reads a delivery report: message id, recipient, service-centre stamp, discharge stamp, status.
// The order is fixed because each step moves the cursor to the next field. There is no user data
// to show, so m_message is filled with a readable summary.
int PDU::parseStatusReport() {
    if ((int)strlen(m_cursor) < 6) {
        setError("Reading message id, address length and address type: PDU is too short");
        return 0;
    }
    int id = octet2bin_check(m_cursor);
    if (id < 0) {
        setError("Invalid message id");
        return 0;
    }
    m_cursor += 2;
    if (!readAddress(false, m_number)) return 0;
    char discharge[32] = "";
    if (!readTimestamp(false, "While trying to read SMSC Timestamp: PDU is too short", nullptr)) return 0;
    if (!readTimestamp(true, "While trying to read SMSC Timestamp: PDU is too short", discharge)) return 0;
    if ((int)strlen(m_cursor) < 2) {
        setError("While trying to read Status octet: PDU is too short");
        return 0;
    }
    int status = octet2bin_check(m_cursor);
    if (status < 0) {
        setError("Invalid Status octet");
        return 0;
    }
    m_cursor += 2;
    char text[128];
    explain_status(text, sizeof text, status);
    snprintf(m_message, 560, "Discharge timestamp: %s\nMessage ID: %d\nStatus: %s", discharge, id, text);
    m_message_len = (int)strlen(m_message);
    return 1;
}

// Decodes m_pdu into the fields and returns 1, or 0 with the reason in m_error. Success can also
// leave text there, since warnings use the same field, so judge by the return value. Fields read
// before a failure keep their values.
int PDU::parse() {
    if (!m_error) m_error = new_text(1024);
    if (!m_pdu) {
        setError("PDU is NULL");
        return 0;
    }
    // The test covers ten characters but only eight are dropped: the last "00" stays as the start
    // of the real PDU, a service-centre length of zero. The stored PDU itself is replaced, so a
    // later call sees the shortened text.
    if (strncmp(m_pdu, "000000FF00", 10) == 0) {
        // Some modems put four octets before the PDU: dropped, and the rest padded.
        std::string rest(m_pdu + 8);
        while (rest.size() < 52) rest += "00";
        free(m_pdu);
        m_pdu = strdup(rest.c_str());
    }
    reset();
    m_error[0] = 0;
    // Set only after the possible replacement above, which frees the text that the cursor may have
    // pointed into.
    m_cursor = m_pdu;
    if (strlen(m_pdu) < 2) {
        setError("PDU is too short");
        return 0;
    }
    if (!parseSMSC()) return 0;
    int first = octet2bin_check(m_cursor);
    if (first == -1 || first == -2) {
        setError("Reading First octet of the SMS-DELIVER PDU: PDU is too short");
        return 0;
    }
    if (first < 0) {
        setError("Reading First octet of the SMS-DELIVER PDU: Invalid character(s)");
        return 0;
    }
    m_cursor += 2;
    // Only a warning, and a later error or warning replaces it.
    if (first & 0x18) setError("Warning: Unused bits 3 and 4 are used in the first octet of the SMS-DELIVER PDU.\n");
    // Both flags come after reset, which clears them, and before the type-specific parsers, which
    // rely on m_udhi.
    m_udhi = first & 0x40;
    m_srr = first & 0x20;
    // The two low bits give the message type. The report flag is set before its parser runs
    // because readTimestamp chooses its warning texts by it.
    switch (first & 3) {
        case 0:
            if (!parseDeliver()) return 0;
            if (m_alphabet == UCS2) convert("UTF-8", "UTF-16BE");
            return 1;
        case 2:
            m_is_report = true;
            return parseStatusReport();
        case 1: setError("This is a sent message. Can only decode received messages."); return 0;
        default: setError("Unsupported type"); return 0;
    }
}

// Re-encodes m_message in place and returns 0, or -1 with the message unchanged when there is none
// or the conversion is not available. Input that iconv cannot convert ends the text there, and
// what came before it is kept.
int PDU::convert(const char* to, const char* from) {
    if (!m_message || m_message_len < 0) return -1;
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return -1;
    // Enough for what parse passes in: 140 octets are 70 UTF-16 units of at most three UTF-8 bytes
    // each, 210 in all. The last byte is reserved for the terminator.
    char* out = new_text(280);
    char* in = m_message;
    size_t in_left = (size_t)m_message_len;
    char* o = out;
    size_t out_left = 279;
    iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    *o = 0;
    free(m_message);
    m_message = out;
    m_message_len = (int)(o - out);
    return 0;
}
