// SMS PDU codec: the SUBMIT vectors, a round trip through a decoder written here from TS 23.040
// (independent of the codec's own unpacking), the GSM alphabet, DELIVER and STATUS-REPORT samples.
#include "pdu.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {
// Test-side reader of an SMS-SUBMIT: walks the fields octet by octet and unpacks the septets
// with a running bit accumulator.
struct SubmitView {
    std::string smsc;  // digits, 'F' filler removed
    int smsc_type = -1;
    int first = -1, mr = -1, da_digits = -1, da_type = -1, pid = -1, dcs = -1, vp = -1, udl = -1;
    std::string da;
    std::vector<int> septets;
    std::vector<int> octets;  // 8-bit and UCS-2 user data
    int tpdu_octets = 0;
    bool ok = false;
};

int hexv(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

SubmitView read_submit(const std::string& hex) {
    SubmitView v;
    std::vector<int> o;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) o.push_back(hexv(hex[i]) * 16 + hexv(hex[i + 1]));
    size_t p = 0;
    auto semi = [&](int count) {
        std::string s;
        for (int i = 0; i < count; i++) {
            int b = o[p + i / 2];
            int d = i % 2 ? b >> 4 : b & 15;
            s += (char)('0' + d);
        }
        return s;
    };
    int sl = o[p++];
    if (sl) {
        v.smsc_type = o[p++];
        v.smsc = semi((sl - 1) * 2);
        if (!v.smsc.empty() && v.smsc.back() == '0' + 15) v.smsc.pop_back();
        p += (size_t)sl - 1;
    }
    size_t tpdu_start = p;
    v.first = o[p++];
    v.mr = o[p++];
    v.da_digits = o[p++];
    v.da_type = o[p++];
    v.da = semi(v.da_digits);
    p += (size_t)(v.da_digits + 1) / 2;
    v.pid = o[p++];
    v.dcs = o[p++];
    if ((v.first & 0x18) == 0x10) v.vp = o[p++];
    v.udl = o[p++];
    if ((v.dcs & 0x0C) == 0) {
        unsigned acc = 0;
        int bits = 0;
        while ((int)v.septets.size() < v.udl && p < o.size()) {
            acc |= (unsigned)o[p++] << bits;
            bits += 8;
            while (bits >= 7 && (int)v.septets.size() < v.udl) {
                v.septets.push_back((int)(acc & 0x7F));
                acc >>= 7;
                bits -= 7;
            }
        }
        if (v.udl == 0 && p < o.size()) p++;  // an empty text is sent as one zero octet
    } else {
        while (p < o.size()) v.octets.push_back(o[p++]);
    }
    v.tpdu_octets = (int)(o.size() - tpdu_start);
    v.ok = p == o.size();
    return v;
}

std::string generate(const char* number, const char* text, const char* smsc = nullptr, int* len = nullptr) {
    PDU pdu;
    pdu.setMessage(text);
    if (smsc) pdu.setSMSC(smsc);
    pdu.setNumber(number);
    int n = pdu.generate();
    EXPECT_EQ(n, (int)strlen(pdu.getPDU()));
    if (len) *len = pdu.getMessageLen();
    return pdu.getPDU();
}
}  // namespace

TEST(PduSubmit, ReferenceVectors) {
    int len = 0;
    EXPECT_EQ(generate("4917098765432", "hi", nullptr, &len), "0011000D91947190785634F20000AA02E834");
    EXPECT_EQ(len, 17);

    int len_sc = 0;
    std::string with_sc = generate("4917098765432", "hi", "+82109876", &len_sc);
    EXPECT_EQ(with_sc, "059128018967" "11000D91947190785634F20000AA02E834");
    EXPECT_EQ(len_sc, 17);
    EXPECT_EQ(generate("4917098765432", "hi", "0109876").substr(0, 12), "0581109078F6");

    EXPECT_EQ(generate("s0109876543", "hi").substr(2, 18), "11000A811090785634");

    // A 170-character text is cut to 160 characters.
    std::string long_text(170, 'a');
    std::string cut = generate("4917098765432", long_text.c_str(), nullptr, &len);
    EXPECT_EQ(len, 155);
    EXPECT_EQ(cut.size(), 312u);
    SubmitView v = read_submit(cut);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.udl, 160);
    EXPECT_EQ(v.septets, std::vector<int>(160, 'a'));

    // One object, two destinations: the message is packed the same each time.
    PDU pdu;
    pdu.setMessage("hi");
    pdu.setNumber("4917098765432");
    pdu.generate();
    std::string first = pdu.getPDU();
    pdu.setNumber("821012345678");
    pdu.generate();
    std::string second = pdu.getPDU();
    EXPECT_EQ(first.substr(first.size() - 6), "02E834");
    EXPECT_EQ(second.substr(second.size() - 6), "02E834");
    EXPECT_EQ(second, "0011000C91280121436587" "0000AA02E834");
}

TEST(PduSubmit, RoundTripThroughIndependentReader) {
    struct {
        const char* number;
        const char* smsc;
        const char* text;
        std::vector<int> septets;
    } cases[] = {
        {"4917098765432", nullptr, "ALERT X1 2024/01/02-03:04:05", {}},
        {"821012345678", "+821012", "", {}},
        {"123", "+4917", "1234567", {}},  // exactly one full octet group
        {"123", nullptr, "12345678", {}},
        // A long service centre (19 digits, one short of the field's limit): odd, so it still
        // takes its filler.
        {"123", "+1234567890123456789", "A", {}},
    };
    for (auto& c : cases) {
        int len = 0;
        std::string hex = generate(c.number, c.text, c.smsc, &len);
        SubmitView v = read_submit(hex);
        ASSERT_TRUE(v.ok) << hex;
        EXPECT_EQ(v.first, 0x11);
        EXPECT_EQ(v.mr, 0);
        EXPECT_EQ(v.da, c.number);
        EXPECT_EQ(v.da_digits, (int)strlen(c.number));
        EXPECT_EQ(v.da_type, 0x91);
        EXPECT_EQ(v.pid, 0);
        EXPECT_EQ(v.dcs, 0);
        EXPECT_EQ(v.vp, 0xAA);
        EXPECT_EQ(v.smsc, c.smsc ? std::string(c.smsc + 1) : "");
        EXPECT_EQ(v.tpdu_octets, len);
        std::vector<int> expected(c.text, c.text + strlen(c.text));
        EXPECT_EQ(v.septets, expected) << c.text;
    }
}

TEST(PduSubmit, GsmAlphabetWithEscapeTable) {
    // ASCII and Latin-1 characters that differ from their code in the GSM table, the escape
    // table, and a character outside both.
    const char* text = "@\xC2\xA3$\xC2\xA5_{}[]~\\^|\xE2\x82\xAC Ab`\xC3\xA4\xCE\x94";
    std::vector<int> expected = {0x00, 0x01, 0x02, 0x03, 0x11, 0x1B, 0x28, 0x1B, 0x29, 0x1B, 0x3C, 0x1B,
                                 0x3E, 0x1B, 0x3D, 0x1B, 0x2F, 0x1B, 0x14, 0x1B, 0x40, 0x1B, 0x65, 0x20,
                                 0x41, 0x62, 0x3F, 0x7B, 0x10};
    SubmitView v = read_submit(generate("123", text));
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.udl, (int)expected.size());
    EXPECT_EQ(v.septets, expected);

    // An escaped character that would not fit whole is left out, not cut in half.
    std::string full(159, 'x');
    full += "\xE2\x82\xAC";
    v = read_submit(generate("123", full.c_str()));
    EXPECT_EQ(v.udl, 159);
    // Broken UTF-8 becomes '?'.
    v = read_submit(generate("123", "a\xFF" "b"));
    EXPECT_EQ(v.septets, (std::vector<int>{'a', '?', 'b'}));

    char utf8[64];
    const char codes[] = {0x00, 0x1B, 0x65, 0x10, 0x41};
    EXPECT_EQ(gsm_to_utf8(codes, 5, utf8, sizeof utf8), 7);
    EXPECT_STREQ(utf8, "@\xE2\x82\xAC\xCE\x94" "A");
}

TEST(PduSubmit, OtherAlphabetsAndOptions) {
    PDU pdu;
    pdu.setMessage("\xC3\xA4\xC3\xB6");  // "äö"
    pdu.setNumber("123");
    pdu.setAlphabet(PDU::UCS2);
    pdu.generate();
    std::string once = pdu.getPDU();
    pdu.generate();
    EXPECT_EQ(once, pdu.getPDU());  // the message is never converted twice
    SubmitView v = read_submit(once);
    EXPECT_EQ(v.dcs, 0x08);
    EXPECT_EQ(v.udl, 4);
    EXPECT_EQ(v.octets, (std::vector<int>{0x00, 0xE4, 0x00, 0xF6}));

    PDU bin;
    bin.setMessage("\x01\x02\x03", 3);
    bin.setNumber("123");
    bin.setAlphabet(PDU::BINARY8);
    bin.setFlash(true);
    bin.setSRR(true);
    bin.setOldMode(true);
    bin.generate();
    EXPECT_STREQ(bin.getPDU(), "2100039121F3001403010203");
    EXPECT_EQ(bin.getMessageLen(), 12);

    PDU udh;
    udh.setMessage("ab");
    udh.setNumber("123");
    udh.setUDH("05 00 03 2A 02 01 ");
    udh.generate();
    v = read_submit(udh.getPDU());
    EXPECT_EQ(v.first, 0x51);
    EXPECT_EQ(v.udl, 9);  // 7 header septets and 2 characters
}

// Numbers as people write them: only the digits (and '*', '#') reach the address field, after
// the 's' marker; a number that keeps no digit or too many gives no address at all.
TEST(PduSubmit, DestinationNumberCleaning) {
    struct {
        const char* written;
        const char* same_as;  // the number whose PDU it must give
        int digits;
    } cases[] = {
        {"010-1234-5678", "01012345678", 11},
        {"49 151 1234 5678", "4915112345678", 13},
        {"(0170) 123/45", "017012345", 9},
        {"s010-9876 543", "s0109876543", 10},
        {"1s2", "12", 2},  // 's' counts as the marker only in front
        {"*100#", "*100#", 5},
        {"abc", "", 0},
        {"123456789012345678901", "", -1},  // 21 digits: past the address field
    };
    for (auto& c : cases) {
        char digits[32];
        EXPECT_EQ(pdu_number_digits(c.written, digits), c.digits) << c.written;
        std::string pdu = generate(c.written, "hi");
        EXPECT_EQ(pdu, generate(c.same_as, "hi")) << c.written;
        EXPECT_EQ(pdu.find_first_not_of("0123456789ABCDEF"), std::string::npos) << c.written << " " << pdu;
    }
    // '*' and '#' are the semi-octets A and B.
    EXPECT_EQ(generate("*100#", "hi").substr(2, 14), "110005911A00FB");
}

// The service-centre number as a setting may be written: cleaned as a destination is, so the
// address field carries its digits only (a blank or dash in the hex makes the modem refuse all).
TEST(PduSubmit, ServiceCentreNumberCleaning) {
    const std::string clean = generate("4917098765432", "hi", "+821098765432");
    EXPECT_EQ(clean.substr(0, 16), "0791280189674523");
    for (const char* written : {"+82 10-9876-5432", "82-10-9876-5432", " +82 (10) 9876 5432"}) {
        std::string pdu = generate("4917098765432", "hi", written);
        EXPECT_EQ(pdu, clean) << written;
        EXPECT_EQ(pdu.find_first_not_of("0123456789ABCDEF"), std::string::npos) << written << " " << pdu;
    }
    // National, by its leading 0 whatever the writing; none or past the field: the modem's own.
    EXPECT_EQ(generate("4917098765432", "hi", "010-9876").substr(0, 12), "0581109078F6");
    EXPECT_EQ(generate("4917098765432", "hi", "-").substr(0, 2), "00");
    EXPECT_EQ(generate("4917098765432", "hi", "123456789012345678901").substr(0, 2), "00");
}

// A header longer than the user data can hold is refused, so the fixed build buffer is never
// overrun; a well-formed one is taken.
TEST(PduSubmit, OverlongOrMalformedHeaderIsRefused) {
    std::string huge;
    for (int i = 0; i < 600; i++) huge += "41 ";
    std::string limit;
    for (int i = 0; i < PDU_MAX_UDH_OCTETS; i++) limit += "41 ";
    struct {
        std::string udh;
        bool taken;
    } cases[] = {{huge, false}, {limit + "41", false}, {"05 00 03 2A 02 01", true},
                 {limit, true}, {"05-00-03", false},   {"0G", false},
                 {"050", false}};
    for (auto& c : cases) {
        for (PDU::Alphabet a : {PDU::GSM7, PDU::BINARY8}) {
            PDU pdu;
            pdu.setMessage("ab");
            pdu.setNumber("123");
            pdu.setAlphabet(a);
            EXPECT_EQ(pdu.setUDH(c.udh.c_str()), c.taken) << c.udh.size();
            int n = pdu.generate();
            EXPECT_LT(n, 1024);
            SubmitView v = read_submit(pdu.getPDU());
            ASSERT_TRUE(v.ok) << pdu.getPDU();
            EXPECT_EQ(v.first, c.taken ? 0x51 : 0x11) << c.udh.size();
        }
    }
}

TEST(PduModule, OctetHelpers) {
    EXPECT_EQ(octet2bin_check("4"), -2);
    EXPECT_EQ(octet2bin_check("G1"), -3);
    EXPECT_EQ(octet2bin_check("1G"), -4);
    EXPECT_EQ(octet2bin_check(""), -1);
    EXPECT_EQ(octet2bin_check("a5"), 0xA5);
    EXPECT_EQ(octet2bin("7F"), 0x7F);
    char s[] = "12345";
    EXPECT_EQ(swapchars(s), 5);
    EXPECT_STREQ(s, "21435");
    char out[512];
    EXPECT_EQ(explain_udh(out, "05 00 03 2A 02 01 "), 6);
    EXPECT_STREQ(out, "Length=6, [00]Concatenated short messages, 8-bit reference number");
    EXPECT_EQ(explain_udh(out, "06 05 04 0B 84 23"), -1);  // element runs past the header
    explain_status(out, sizeof out, 0x31);
    EXPECT_STREQ(out, "Temporary error, SC specific, unknown");
    explain_status(out, sizeof out, 0x99);
    EXPECT_STREQ(out, "unknown");
}

TEST(PduParse, DeliverSamples) {
    PDU p("07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37");
    ASSERT_EQ(p.parse(), 1) << p.getError();
    EXPECT_STREQ(p.getSMSC(), "27381000015");
    EXPECT_STREQ(p.getNumber(), "27838890001");
    EXPECT_STREQ(p.getExplain(), "subsciber, national");
    EXPECT_STREQ(p.getDate(), "99-03-29");
    EXPECT_STREQ(p.getTime(), "15:16:59");
    EXPECT_STREQ(p.getMessage(), "hellohello");
    EXPECT_EQ(p.getMessageLength(), 10);
    EXPECT_FALSE(p.isReport());

    // Our own SUBMIT's user data inside a DELIVER: the text comes back, escapes included.
    PDU submit;
    submit.setMessage("Tramo {1} \xE2\x82\xAC 5");
    submit.setNumber("123");
    submit.generate();
    std::string ud = std::string(submit.getPDU()).substr(2 + 2 + 2 + 2 + 2 + 4 + 2 + 2 + 2);
    PDU d(("00040D91947190785634F2000032101291204000" + ud).c_str());
    ASSERT_EQ(d.parse(), 1) << d.getError();
    EXPECT_STREQ(d.getNumber(), "4917098765432");
    EXPECT_STREQ(d.getMessage(), "Tramo {1} \xE2\x82\xAC 5");
    EXPECT_EQ(d.getMessageLength(), 16);  // septets: three characters are escaped

    // UCS-2 text comes back as UTF-8.
    PDU u("00040D91947190785634F20008321012912040000400E400F6");
    ASSERT_EQ(u.parse(), 1) << u.getError();
    EXPECT_STREQ(u.getMessage(), "\xC3\xA4\xC3\xB6");
    EXPECT_EQ(u.getAlphabet(), PDU::UCS2);

    // With a header: the header octets and their description.
    PDU h("0044039121F3000032101291204000" "09" "050003" "2A0201" "C262");
    ASSERT_EQ(h.parse(), 1) << h.getError();
    EXPECT_STREQ(h.getUDH(), "05 00 03 2A 02 01 ");
    EXPECT_STREQ(h.getUDHExplain(), "Length=6, [00]Concatenated short messages, 8-bit reference number");
    EXPECT_TRUE(h.hasUDH());
    EXPECT_STREQ(h.getMessage(), "ab");
}

TEST(PduParse, StatusReport) {
    PDU p("0006" "2A" "0D91947190785634F2" "32101291204000" "32101291205000" "62");
    ASSERT_EQ(p.parse(), 1) << p.getError();
    EXPECT_TRUE(p.isReport());
    EXPECT_STREQ(p.getNumber(), "4917098765432");
    EXPECT_STREQ(p.getDate(), "23-01-21");
    EXPECT_STREQ(p.getTime(), "19:02:04");
    EXPECT_STREQ(p.getMessage(),
                 "Discharge timestamp: 23-01-21 19:02:05\nMessage ID: 42\nStatus: Error, no response sendr SME");
}

TEST(PduParse, ErrorsAndWarnings) {
    struct {
        const char* pdu;
        int result;
        const char* error;
    } cases[] = {
        {nullptr, 0, "PDU is NULL"},
        {"0", 0, "PDU is too short"},
        {"00", 0, "Reading First octet of the SMS-DELIVER PDU: PDU is too short"},
        {"00Z1", 0, "Reading First octet of the SMS-DELIVER PDU: Invalid character(s)"},
        {"0011000D91947190785634F20000AA02E834", 0, "This is a sent message. Can only decode received messages."},
        {"0003", 0, "Unsupported type"},
        {"0191", 0, "Invalid sender SMSC address length"},
        {"0311", 0, "Reading SMSC address: PDU is too short"},
        {"03112233", 0, "Missing bit 7 in sender SMSC address type"},
        {"0004", 0, "Reading address length and address type: PDU is too short"},
        {"0004031121F3", 0, "Missing bit 7 in sender address type"},
        {"000403912143", 0, "Length of numeric sender address is odd, but not terminated with 'F'.\n"},
        {"000404912143", 0, "Reading TP-PID, TP-DSC, TP-SCTS and TP-UDL: PDU is too short"},
        {"000404912143000C3210129120400000", 0, "Invalid alphabet in data encoding scheme: value 3 is not supported"},
        {"00040491214300003210129120400005E8", 0, "Error while reading TP-UD (GSM text)"},
        {"000404912143000032X0129120400000", 0, "Invalid character(s) in date of Service Centre Time Stamp"},
        {"00040491214300003231129120400000", 1, "Invalid values(s) in date of Service Centre Time Stamp.\n"},
        {"001C0491214300003210129120400000", 1,
         "Warning: Unused bits 3 and 4 are used in the first octet of the SMS-DELIVER PDU.\n"},
        {"0006", 0, "Reading message id, address length and address type: PDU is too short"},
        {"00062A0091", 0, "Invalid recipient address length"},
        {"00062A0491214332101291", 0, "While trying to read SMSC Timestamp: PDU is too short"},
        {"00062A049121433210129120400032101291205000", 0, "While trying to read Status octet: PDU is too short"},
    };
    for (auto& c : cases) {
        PDU p(c.pdu);
        EXPECT_EQ(p.parse(), c.result) << (c.pdu ? c.pdu : "null");
        EXPECT_STREQ(p.getError(), c.error) << (c.pdu ? c.pdu : "null");
    }
    // A modem's four-octet prefix is dropped.
    PDU pre("000000FF00040491214300003210129120400002E834");
    EXPECT_EQ(pre.parse(), 1) << pre.getError();
    EXPECT_STREQ(pre.getMessage(), "hi");
}

TEST(PduParse, HostileInputGivesResultOrError) {
    // Seeded random PDUs built from the prefixes of the valid samples: every parse ends with 1,
    // or 0 and an error text, and never reads or writes out of bounds (the sanitizer build).
    const char* seeds[] = {"07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37",
                           "0006" "2A" "0D91947190785634F2" "32101291204000" "32101291205000" "62",
                           "0044039121F3000032101291204000" "09" "050003" "2A0201" "C262",
                           "00040D91947190785634F20008321012912040000400E400F6"};
    const char hex[] = "0123456789ABCDEFF0";
    unsigned seed = 7;
    auto rnd = [&seed]() { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    for (int i = 0; i < 3000; i++) {
        std::string s = seeds[rnd() % 4];
        int edits = 1 + (int)(rnd() % 6);
        for (int k = 0; k < edits; k++) {
            size_t at = rnd() % (s.size() + 1);
            switch (rnd() % 3) {
                case 0: if (at < s.size()) s[at] = hex[rnd() % 18]; break;
                case 1: s.resize(at); break;
                default: s.insert(at, std::string(rnd() % 40, hex[rnd() % 18])); break;
            }
        }
        PDU p(s.c_str());
        int r = p.parse();
        ASSERT_TRUE(r == 0 || r == 1) << s;
        if (r == 0) {
            EXPECT_NE(p.getError()[0], 0) << s;
        }
        EXPECT_LT(strlen(p.getMessage() ? p.getMessage() : ""), 560u);
    }
}
