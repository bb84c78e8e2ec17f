// SMS PDU codec (3GPP TS 23.040 / 23.038): builds the hexadecimal PDU of an SMS-SUBMIT for the
// modem's PDU mode, and takes a received SMS-DELIVER or SMS-STATUS-REPORT apart into its fields
// with diagnostic texts.
#pragma once

class PDU {
public:
    // Values as the settings and the data coding scheme use them: kept as they are.
    enum Alphabet { GSM7 = -1, BINARY8 = 1, UCS2 = 2 };

    PDU();                          // for building
    explicit PDU(const char* text);  // for parsing a received PDU
    virtual ~PDU();
    PDU(const PDU&) = delete;
    PDU& operator=(const PDU&) = delete;

    // ---- building ----
    // UTF-8 text (7-bit and UCS-2 alphabets) or bytes (8-bit). A negative length takes strlen;
    // a null pointer is ignored.
    void setMessage(const char* bytes, int length = -1);
    void setSMSC(const char* number);
    // Destination digits; a leading 's' marks a number of unknown type (0x81) instead of an
    // international one (0x91). The caller removes a leading '+'. Only digits, '*' and '#' of it
    // go into the PDU (see pdu_number_digits).
    void setNumber(const char* number);
    void setAlphabet(Alphabet alphabet);
    void setFlash(bool flash) { m_flash = flash; }
    void setSRR(bool srr) { m_srr = srr; }
    // A user data header as hex octets each followed by one blank ("05 00 03 01 02 01 ").
    // Refused (false, no header kept) when it is not in that form or leaves no room for data
    // (more than PDU_MAX_UDH_OCTETS octets).
    bool setUDH(const char* udh_hex);
    void setValidity(int validity) { m_validity = validity; }
    void setOldMode(bool old) { m_mode = old ? "old" : "new"; }
    void setSystemMessage(int kind) { m_system_msg = kind; }
    void setReplaceType(int type) { m_replace_type = type; }
    // Builds the PDU; returns the length of its text.
    int generate();
    const char* getPDU() const { return m_pdu; }
    // TPDU octets of the last generate (without the service-centre part): what AT+CMGS needs.
    int getMessageLen() const { return m_tpdu_len; }

    // ---- parsing ----
    // 1 when the PDU was understood, else 0 with getError() set.
    int parse();
    int parseSMSC();
    int parseDeliver();
    int parseStatusReport();
    // Explains a type-of-address octet (the hex text when given, else `value`) into
    // getExplain(); returns the octet, or -1.
    int explainAddressType(const char* hex, int value);
    // Converts the message with iconv into a new buffer; 0 or -1.
    int convert(const char* to, const char* from);

    const char* getMessage() const { return m_message; }
    int getMessageLength() const { return m_message_len; }
    const char* getSMSC() const { return m_smsc; }
    const char* getNumber() const { return m_number; }
    const char* getExplain() const { return m_explain; }
    const char* getDate() const { return m_date; }
    const char* getTime() const { return m_time; }
    const char* getUDH() const { return m_udh; }
    const char* getUDHExplain() const { return m_udh_explain; }
    const char* getError() const { return m_error; }
    bool hasUDH() const { return m_udhi; }
    bool getSRR() const { return m_srr; }
    bool isReport() const { return m_is_report; }
    bool isFlash() const { return m_flash; }
    int getReplace() const { return m_replace; }
    Alphabet getAlphabet() const { return m_alphabet; }

private:
    void reset();
    void setError(const char* text);
    int readAddress(bool sender_names, char* out);
    int readTimestamp(bool discharge, const char* short_text, char* discharge_text);

    char* m_pdu = nullptr;
    const char* m_cursor = nullptr;
    char* m_message = nullptr;
    int m_message_len = -1;
    char* m_smsc = nullptr;
    char* m_number = nullptr;
    char* m_explain = nullptr;
    char* m_date = nullptr;
    char* m_time = nullptr;
    char* m_udh_explain = nullptr;
    char* m_udh = nullptr;
    char* m_error = nullptr;
    bool m_udhi = false;
    bool m_srr = false;
    bool m_is_report = false;
    int m_replace = 0;
    Alphabet m_alphabet = GSM7;
    bool m_flash = false;
    const char* m_mode = "new";
    int m_validity = 170;  // four days
    int m_system_msg = 0;
    int m_replace_type = 0;
    int m_tpdu_len = 0;
};

// ---- module functions ----
// Largest user data header: the user data holds 140 octets, one of them at least for the text.
constexpr int PDU_MAX_UDH_OCTETS = 139;
// The semi-octet digits of a destination as the address field carries them: a leading 's' is
// kept, then only digits, '*' (as 'A') and '#' (as 'B'), so "010-1234 5678" dials 01012345678.
// `out` needs 22 bytes. Returns the digits kept, or -1 (and `out` empty) for more than 20 digits,
// the address field's limit.
int pdu_number_digits(const char* number, char* out);
// Value of two hex digits ('0'-'9', 'A'-'F', 'a'-'f').
int octet2bin(const char* octet);
// The value, or -1 (first character missing), -2 (second missing), -3 (first not hex),
// -4 (second not hex).
int octet2bin_check(const char* octet);
// Swaps each pair of characters in place; returns the length.
int swapchars(char* text);
// Packs GSM 7-bit codes (0-127) after an optional header; appends hex to `out`. Returns the
// user data length in septets.
int text2pdu(const char* codes, int length, char* out, const char* udh);
// Appends "%02X" of at most 140 bytes; returns the bytes written.
int binary2pdu(const char* data, int length, char* out);
// Unpacks 7-bit user data (starting at its length octet) into codes; -1 invalid hex, -2 too short.
int pdu2text(const char* pdu, char* out, int* length, int* expected, int with_header, char* udh_hex,
             char* udh_text, int* error_position);
int pdu2text0(const char* pdu, char* out);
// The same for 8-bit and UCS-2 user data.
int pdu2binary(const char* pdu, char* out, int* length, int* expected, int with_header, char* udh_hex,
               char* udh_text, int* error_position);
int explain_udh(char* out, const char* hex);
void explain_status(char* out, int size, int status);

// GSM 03.38 default alphabet. UTF-8 text to codes (an escape-table character takes two:
// 0x1B and its code; anything outside both tables becomes '?'), never more than `max_septets`
// and never half an escape pair. Returns the codes written.
int gsm_from_utf8(const char* text, int length, char* codes, int max_septets);
// Codes to UTF-8 (NUL-terminated, bounded by `size`); returns the bytes written.
int gsm_to_utf8(const char* codes, int length, char* out, int size);
