/*
 * Checks the Base64 and UTF-8/16-bit text converters, mostly at the edges: odd input, tight
 * buffers and null pointers. The encode and decode helpers wrap the buffer handling and check the
 * terminating NUL on each call, so the Base64 tests can compare plain strings. The converters
 * differ in how they end their output: Base64 and wcs_to_utfs leave room for a terminator, while
 * utfs_to_wcs may fill its buffer completely, so its returned count is what gives the length.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base64.h"
#include "utf_conv.h"

namespace {
// The '#' filling means that a terminator can only come from EncodeBase64 itself. The returned
// length does not count it.
std::string encode(const std::string& in, int size = 256) {
    std::vector<char> out(size > 0 ? size : 1, '#');
    int n = EncodeBase64(in.data(), (int)in.size(), out.data(), size);
    EXPECT_EQ(n, (int)strlen(out.data()));
    return std::string(out.data(), (size_t)n);
}

// Decoded data may contain zero bytes, so the NUL is looked for at index n instead of with strlen.
// The size must be at least 1 for that index to exist.
std::string decode(const std::string& in, int size = 256) {
    std::vector<char> out(size, '#');
    int n = DecodeBase64(in.data(), (int)in.size(), out.data(), size);
    EXPECT_EQ(out[(size_t)n], 0) << "terminating NUL";
    return std::string(out.data(), (size_t)n);
}

TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char* plain;
        const char* coded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(encode(c.plain), c.coded);
        EXPECT_EQ(decode(c.coded), c.plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; i++) all.push_back((char)i);
    // 256 bytes make 85 full groups and one padded group, 86 * 4 = 344 characters, which the
    // default buffer of 256 could not hold.
    std::string coded = encode(all, 400);
    EXPECT_EQ(coded.size(), 344u);
    EXPECT_EQ(decode(coded, 400), all);
    EXPECT_EQ(coded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
}

TEST(Base64, CharactersOutsideTheAlphabetAreSkipped) {
    EXPECT_EQ(decode("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(decode(" Zm 9v Yg = = "), "foob");
    EXPECT_EQ(decode("Zm9v!YmFy*"), "foobar");
    EXPECT_EQ(decode("Z"), "");  // one character carries no whole byte
    EXPECT_EQ(decode("===="), "");
    EXPECT_EQ(decode("@#$%^&"), "");
    // The text is taken only up to the given length.
    char out[16];
    // The first four characters, "Zm9v", decode to the three bytes of "foo"; the rest is not
    // looked at.
    EXPECT_EQ(DecodeBase64("Zm9vYmFy", 4, out, sizeof out), 3);
    EXPECT_STREQ(out, "foo");
}

TEST(Base64, OutputStopsWhereItAndTheNulNoLongerFit) {
    EXPECT_EQ(encode("abc", 4), "");  // one group needs 4 characters and the NUL
    EXPECT_EQ(encode("abc", 5), "YWJj");
    // Two groups would need 8 characters and the NUL, 9 in all, so only the first whole group is
    // written.
    EXPECT_EQ(encode("abcdef", 8), "YWJj");
    EXPECT_EQ(decode("Zm9vYmFy", 4), "foo");
    EXPECT_EQ(decode("Zm9vYmFy", 1), "");
    // With a capacity of 0 there is no room even for the NUL, so the buffer must not be touched.
    char untouched = 'x';
    EXPECT_EQ(EncodeBase64("abc", 3, &untouched, 0), 0);
    EXPECT_EQ(DecodeBase64("Zm9v", 4, &untouched, 0), 0);
    EXPECT_EQ(untouched, 'x');
    char out[8];
    EXPECT_EQ(EncodeBase64(nullptr, 5, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(DecodeBase64(nullptr, 5, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

TEST(Utf, WideToUtf8) {
    const unsigned short wide[] = {0x41, 0xE9, 0x3042, 0};
    char out[16];
    memset(out, '#', sizeof out);
    // The count of 30 exceeds the array, so the 0 has to end the conversion. The three characters
    // take 1, 2 and 3 bytes.
    wcs_to_utfs(out, sizeof out, wide, 30);
    EXPECT_STREQ(out, "\x41\xC3\xA9\xE3\x81\x82");

    // A character that does not fit with the NUL is skipped; later ones still go in.
    const unsigned short mixed[] = {0x41, 0x3042, 0x42, 0};
    // After 'A' and the reserved NUL two bytes are free: 0x3042 needs three and is dropped, 'B'
    // needs one and fits.
    char small[4];
    EXPECT_EQ(wcs_to_utfs(small, sizeof small, mixed, 3), small);
    EXPECT_STREQ(small, "AB");
    char one[1] = {'#'};
    wcs_to_utfs(one, 1, mixed, 3);
    EXPECT_EQ(one[0], 0);
}

TEST(Utf, WideToUtf8StopsAtZeroOrCount) {
    unsigned short wide[40];
    for (int i = 0; i < 40; i++) wide[i] = (unsigned short)('a' + i % 26);
    char out[64];
    wcs_to_utfs(out, sizeof out, wide, 30);
    EXPECT_EQ(strlen(out), 30u);
    wide[5] = 0;
    wcs_to_utfs(out, sizeof out, wide, 30);
    EXPECT_STREQ(out, "abcde");
}

TEST(Utf, Utf8ToWide) {
    // Literals are split before "A" because a hex escape would otherwise take the letter in as
    // another digit. The cut sequence E3 81 gives (3 << 6) | 1 = 0xC1, and U+1F600 keeps its low
    // 16 bits, 0xF600.
    const struct {
        const char* text;
        std::vector<unsigned short> wide;
    } cases[] = {
        {"A\xC3\xA9\xE3\x81\x82", {0x41, 0xE9, 0x3042}},
        {"\xF0\x9F\x98\x80", {0xF600}},  // beyond 16 bits: truncated
        {"\x80\xBF"
         "A",
         {0x41}},  // stray continuation bytes are skipped
        {"\xFF"
         "A",
         {0x0, 0x41}},  // no pattern: value 0
        {"\xE3\x81"
         "A",
         {0xC1, 0x41}},  // a cut sequence ends at the next plain byte
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned short out[8];
        // The filling is not zero, so the 0 expected after the last character must have been
        // written by the call.
        memset(out, 0xEE, sizeof out);
        int n = utfs_to_wcs(out, 8, c.text);
        ASSERT_EQ(n, (int)c.wide.size());
        for (int i = 0; i < n; i++) EXPECT_EQ(out[i], c.wide[(size_t)i]) << i;
        EXPECT_EQ(out[n], 0);
    }
}

TEST(Utf, Utf8ToWideTruncatesAtCapacity) {
    // Two units more than the capacity passed below, so that a write past it would show in
    // out[30].
    unsigned short out[32];
    std::string forty(40, 'x');
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(utfs_to_wcs(out, 30, forty.c_str()), 30);
    EXPECT_EQ(out[29], 'x');
    EXPECT_EQ(out[30], 0xEEEE);  // no terminating 0 beyond the capacity

    std::string twenty_nine(29, 'y');
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(utfs_to_wcs(out, 30, twenty_nine.c_str()), 29);
    EXPECT_EQ(out[29], 0);
    EXPECT_EQ(utfs_to_wcs(out, 0, "abc"), 0);
    EXPECT_EQ(utfs_to_wcs(out, 30, nullptr), 0);
}

TEST(Utf, IdentityTextRoundTrips) {
    const char* text = "\xE8\xBB\x8A\xE4\xB8\xA1 ABC-123 \xC3\xA9";  // vehicle id with CJK and accents
    // Room for 30 units and a 0; the way back needs at most 3 bytes per unit and a NUL, 30 * 3 + 1
    // = 91.
    unsigned short wide[31];
    int n = utfs_to_wcs(wide, 30, text);
    char back[91];
    wcs_to_utfs(back, sizeof back, wide, n);
    EXPECT_STREQ(back, text);
}
}  // namespace
