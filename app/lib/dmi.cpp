/*
 * Holds one identity record from flash in memory and gives access to its fields. The getters load
 * the record on demand through Read and return NUL-terminated copies, because a field that fills
 * its width has no NUL. The setters change the record in memory, and Done writes it back through
 * Sync when asked to. Two magic words mark a record as valid, and SetDRID is the setter that puts
 * them in. No method here takes a lock.
 */
#include "dmi.h"

#include <string.h>

#include "dr_log.h"
#include "nand_io.h"

namespace {
bool magic_ok(const DmiRecord& r) {
    return memcmp(r.magic1, "ORVA", 4) == 0 && memcmp(r.magic2, "SECU", 4) == 0;
}

// Erased flash reads 0xFF: such a text counts as empty.
void clear_erased(char* field, int width) {
    // The first byte alone decides, so a field that starts with a written character is kept as it
    // is.
    if ((unsigned char)field[0] == 0xFF) memset(field, 0, (size_t)width);
}

void copy_field(char* field, int width, const char* text) {
    // Clearing the full width first leaves no tail of a longer old text. A text as long as the
    // field fills it without a NUL, a longer one is cut, and null empties the field.
    memset(field, 0, (size_t)width);
    if (text) memcpy(field, text, strnlen(text, (size_t)width));
}
}  // namespace

bool dmi_record_valid(const unsigned char* data, int size) {
    if (!data || size < (int)sizeof(DmiRecord)) return false;
    DmiRecord r;
    // Copied into a local record because the raw buffer need not be aligned for it.
    memcpy(&r, data, sizeof r);
    return magic_ok(r);
}

CDMI::CDMI() {
    memset(&m_record, 0, sizeof m_record);
    memset(m_drid, 0, sizeof m_drid);
    memset(&m_text, 0, sizeof m_text);
}

bool CDMI::IsValid() const {
    return magic_ok(m_record);
}

int CDMI::Read() {
    // A valid record is not read again, and neither is a changed one, since the flash copy would
    // overwrite changes not yet saved. An unchanged, invalid record is tried again on each call.
    if (IsValid() || m_changed) return 0;
    // Read into a local first, so a failure leaves m_record as it was.
    DmiRecord r;
    CNandIo nand(kDevice);
    // The first copy with both magic words wins; a copy spoilt by a power loss is passed over.
    if (nand.Read(reinterpret_cast<unsigned char*>(&r), (int)sizeof r, dmi_record_valid) < 0) {
        LOG_E("failed to Nand::Read()\n");
        m_on_flash = false;
        m_read_failed = true;
        return -1;
    }
    m_read_failed = false;
    clear_erased(r.drid1, sizeof r.drid1);
    clear_erased(r.drid2, sizeof r.drid2);
    clear_erased(r.reserved1, sizeof r.reserved1);
    clear_erased(r.reserved2, sizeof r.reserved2);
    clear_erased(r.manufacturer, sizeof r.manufacturer);
    clear_erased(r.product, sizeof r.product);
    clear_erased(r.version, sizeof r.version);
    clear_erased(r.serial, sizeof r.serial);
    clear_erased(r.imei, sizeof r.imei);
    clear_erased(r.oem, sizeof r.oem);
    clear_erased(r.meid, sizeof r.meid);
    m_record = r;
    m_on_flash = true;
    return 0;
}

int CDMI::Sync() {
    // After a flash that could not be read the record in memory holds only what this object
    // set: written back, it would replace the whole identity on the flash with blanks.
    if (m_read_failed) {
        LOG_E("record not read, not written back\n");
        return -1;
    }
    CNandIo nand(kDevice);
    if (nand.Write(reinterpret_cast<unsigned char*>(&m_record), (int)sizeof m_record) < 0) {
        LOG_E("failed to Nand::Write()\n");
        return -1;
    }
    // Cleared only after a successful write; after a failed one the change stays pending and the
    // next sync tries again.
    m_changed = false;
    m_on_flash = true;
    return 0;
}

const char* CDMI::ReadDRID() {
    Read();
    if (IsValid()) {
        size_t n1 = strnlen(m_record.drid1, sizeof m_record.drid1);
        size_t n2 = strnlen(m_record.drid2, sizeof m_record.drid2);
        // Each part may fill its field without a NUL, so the lengths are measured and the parts
        // joined by count: "AB" and "123" give "AB123". Without a valid record m_drid keeps its
        // last text.
        memcpy(m_drid, m_record.drid1, n1);
        memcpy(m_drid + n1, m_record.drid2, n2);
        m_drid[n1 + n2] = 0;
    }
    return m_drid;
}

// `field` points into m_record, so the Read below fills it before it is copied. `out` needs width
// + 1 bytes; it is a member buffer that the next call of the same getter overwrites.
const char* CDMI::Text(const char* field, int width, char* out) {
    Read();
    size_t n = strnlen(field, (size_t)width);
    memcpy(out, field, n);
    out[n] = 0;
    return out;
}

const char* CDMI::ReadManufacture() {
    return Text(m_record.manufacturer, sizeof m_record.manufacturer, m_text.manufacturer);
}
const char* CDMI::ReadProductName() {
    return Text(m_record.product, sizeof m_record.product, m_text.product);
}
const char* CDMI::ReadVersionNumber() {
    return Text(m_record.version, sizeof m_record.version, m_text.version);
}
const char* CDMI::ReadSerialNumber() {
    return Text(m_record.serial, sizeof m_record.serial, m_text.serial);
}
const char* CDMI::ReadIMEI() {
    return Text(m_record.imei, sizeof m_record.imei, m_text.imei);
}
const char* CDMI::ReadMEID() {
    return Text(m_record.meid, sizeof m_record.meid, m_text.meid);
}
const char* CDMI::ReadOEM() {
    return Text(m_record.oem, sizeof m_record.oem, m_text.oem);
}

uint32_t CDMI::ReadModemUsbId() {
    Read();
    return m_record.usb_id;
}

int CDMI::Done(int sync, bool changed) {
    if (changed) m_changed = true;
    // Without sync the change is only remembered. With sync an unchanged record is still written
    // when it is not known to be on the flash.
    if (!sync || (!m_changed && m_on_flash)) return 0;
    if (Sync() < 0) {
        LOG_E("failed to CDMI::Sync()\n");
        return -1;
    }
    return 0;
}

int CDMI::Set(char* field, int width, char const* text, int sync) {
    // Loaded before the copy is taken, so that loading does not count as a change. Setting the
    // text a field already holds leaves the record equal and costs no flash write.
    Read();
    const DmiRecord before = m_record;
    copy_field(field, width, text);
    return Done(sync, memcmp(&before, &m_record, sizeof before) != 0);
}

int CDMI::SetManufacture(char const* text, int sync) {
    return Set(m_record.manufacturer, sizeof m_record.manufacturer, text, sync);
}
int CDMI::SetProductName(char const* text, int sync) {
    return Set(m_record.product, sizeof m_record.product, text, sync);
}
int CDMI::SetVersionNumver(char const* text, int sync) {
    return Set(m_record.version, sizeof m_record.version, text, sync);
}
int CDMI::SetSerialNumver(char const* text, int sync) {
    return Set(m_record.serial, sizeof m_record.serial, text, sync);
}
int CDMI::SetIMEI(char const* text, int sync) {
    return Set(m_record.imei, sizeof m_record.imei, text, sync);
}
int CDMI::SetMEID(char const* text, int sync) {
    return Set(m_record.meid, sizeof m_record.meid, text, sync);
}
int CDMI::SetOEM(char const* text, int sync) {
    return Set(m_record.oem, sizeof m_record.oem, text, sync);
}

int CDMI::SetDRID(char const* part1, char const* part2, int sync) {
    Read();
    const DmiRecord before = m_record;
    // The magic words are part of the comparison below, so a record that only becomes valid here
    // counts as changed.
    memcpy(m_record.magic1, "ORVA", 4);
    memcpy(m_record.magic2, "SECU", 4);
    copy_field(m_record.drid1, sizeof m_record.drid1, part1);
    copy_field(m_record.drid2, sizeof m_record.drid2, part2);
    return Done(sync, memcmp(&before, &m_record, sizeof before) != 0);
}

int CDMI::SetModemUsbId(unsigned short vendor, unsigned short product, int sync) {
    Read();
    const uint32_t before = m_record.usb_id;
    // The vendor goes into the high half: 0x1234 and 0x5678 give 0x12345678. The cast keeps the
    // shift out of signed int, where a vendor from 0x8000 up would not fit.
    m_record.usb_id = (uint32_t)vendor << 16 | product;
    return Done(sync, m_record.usb_id != before);
}
