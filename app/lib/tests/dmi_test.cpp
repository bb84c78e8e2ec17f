/*
 * Tests the identity record that CDMI keeps in flash, on a simulated device whose image file can
 * be read directly. The setters' last argument decides whether a change stays in memory (0) or is
 * written through (1), so tests gather several fields with 0 and commit them with a final 1. A
 * second CDMI object then shows what really reached the flash. The later tests make reads fail,
 * cut the power at a chosen step, and count device operations to see when a write is left out.
 */
#include "dmi.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "board.h"
#include "dr_log.h"
#include "sim_fault.h"
#include "sim_mtd.h"
#include "temp_root.h"

namespace {
constexpr const char* kMtd = "/dev/mtd6";
constexpr uint32_t kBlock = 16384;

class DmiTest : public ::testing::Test {
protected:
    void SetUp() override { Flash(); }
    // Runs before each test, and again inside the power-cut test so that its rounds start from the
    // same device.
    void Flash() {
        sim_mtd_geometry_t g;
        g.erasesize = kBlock;
        g.writesize = 2048;
        // The record takes four copies, one per block, so block 4 is left to show that no fifth
        // copy is written.
        g.blocks = 6;
        ASSERT_EQ(sim_mtd_setup(kMtd, g), 0);
    }
    std::string Copy(int block) {
        // Copies start at block boundaries, so copy 2 begins at byte 32768; the rest of the block
        // after the record is not looked at.
        return root.read("/dev/mtd6.img").substr(block * kBlock, sizeof(DmiRecord));
    }
    // Being a member, the temporary root exists before SetUp creates the device under it and lasts
    // until the test is over.
    TempRoot root;
};

TEST_F(DmiTest, ErasedFlashReadsAsEmptyTexts) {
    CDMI dmi;
    EXPECT_EQ(dmi.Read(), 0);
    EXPECT_FALSE(dmi.IsValid());
    EXPECT_STREQ(dmi.ReadDRID(), "");
    for (const char* text : {dmi.ReadManufacture(), dmi.ReadProductName(), dmi.ReadVersionNumber(),
                             dmi.ReadSerialNumber(), dmi.ReadIMEI(), dmi.ReadMEID(), dmi.ReadOEM()})
        EXPECT_STREQ(text, "");
    // Erased flash is all one bits. Texts are turned into empty ones, but the number comes back as
    // it is read, unlike the 0 that follows a failed read.
    EXPECT_EQ(dmi.ReadModemUsbId(), 0xFFFFFFFFu);
}

TEST_F(DmiTest, RecordIsWrittenInItsLayoutAndReadBackByANewObject) {
    {
        CDMI dmi;
        EXPECT_EQ(dmi.SetManufacture("Orva", 0), 0);
        EXPECT_EQ(dmi.SetProductName("DR-700", 0), 0);
        EXPECT_EQ(dmi.SetVersionNumver("1.2.3", 0), 0);
        EXPECT_EQ(dmi.SetSerialNumver("SN0001", 0), 0);
        EXPECT_EQ(dmi.SetIMEI("356938035643809", 0), 0);
        EXPECT_EQ(dmi.SetMEID("A0000000000001", 0), 0);
        EXPECT_EQ(dmi.SetOEM("fleet", 0), 0);
        EXPECT_EQ(dmi.SetModemUsbId(0x1BC7, 0x0021, 0), 0);
        // Only this last call writes; it takes along the fields that the calls above left in
        // memory.
        EXPECT_EQ(dmi.SetDRID("ABC", "123", 1), 0);
    }
    std::string copy = Copy(0);
    // Starting from zeros means that the bytes behind the short texts and between the fields must
    // be zero in flash too.
    std::string expected(sizeof(DmiRecord), '\0');
    auto put = [&](size_t at, const std::string& s) { expected.replace(at, s.size(), s); };
    put(0, "ORVASECU");
    put(8, "ABC");
    put(38, "123");
    put(128, "Orva");
    put(160, "DR-700");
    put(192, "1.2.3");
    put(224, "SN0001");
    put(256, "356938035643809");
    put(356, "fleet");
    // The length 4 is given because the second byte is a NUL, which would otherwise end the text.
    put(420, std::string("\x21\x00\xC7\x1B", 4));  // vendor << 16 | product, little-endian
    put(424, "A0000000000001");
    EXPECT_EQ(copy, expected);
    for (int b = 1; b < 4; b++) EXPECT_EQ(Copy(b), expected) << "copy " << b;
    EXPECT_EQ(Copy(4)[0], '\xFF') << "only four copies";

    CDMI fresh;
    EXPECT_STREQ(fresh.ReadDRID(), "ABC123");
    EXPECT_TRUE(fresh.IsValid());
    EXPECT_STREQ(fresh.ReadManufacture(), "Orva");
    EXPECT_STREQ(fresh.ReadIMEI(), "356938035643809");
    EXPECT_EQ(fresh.ReadModemUsbId(), 0x1BC70021u);
}

// The two ID parts fill their 30 bytes each and still read back joined as 60 characters. The
// 40-character maker is cut to the field's 32, and the 32-character product fits exactly.
TEST_F(DmiTest, FullWidthFieldsHaveNoNulButReadWithinTheirWidth) {
    std::string part1(30, 'A'), part2(30, 'B'), maker(40, 'M'), product(32, 'P');
    CDMI dmi;
    dmi.SetManufacture(maker.c_str(), 0);
    dmi.SetProductName(product.c_str(), 0);
    ASSERT_EQ(dmi.SetDRID(part1.c_str(), part2.c_str(), 1), 0);
    CDMI fresh;
    EXPECT_EQ(std::string(fresh.ReadDRID()), part1 + part2);
    EXPECT_EQ(std::string(fresh.ReadManufacture()), std::string(32, 'M'));
    EXPECT_EQ(std::string(fresh.ReadProductName()), product);
    // The last byte of the field is text, not a terminator, so a reader that trusted a NUL would
    // run on into the next field.
    EXPECT_EQ(fresh.Record().manufacturer[31], 'M');
}

TEST_F(DmiTest, SetterWithoutSyncChangesOnlyMemory) {
    {
        CDMI dmi;
        dmi.SetIMEI("111", 0);
        ASSERT_EQ(dmi.SetDRID("X", "Y", 1), 0);
    }
    CDMI dmi;
    // A null text clears the field and is not an error.
    EXPECT_EQ(dmi.SetIMEI(nullptr, 0), 0);
    EXPECT_STREQ(dmi.ReadIMEI(), "");
    // The new object reads the flash, where the old value must still be until Sync is called.
    EXPECT_STREQ(CDMI().ReadIMEI(), "111");
    ASSERT_EQ(dmi.Sync(), 0);
    EXPECT_STREQ(CDMI().ReadIMEI(), "");
}

TEST_F(DmiTest, UnreadableFlashLeavesTheRecordEmpty) {
    CDMI first;
    ASSERT_EQ(first.SetDRID("A", "B", 1), 0);
    // From here on the device can't be opened, while its contents remain for the check at the end.
    bsp_unregister_device(kMtd);
    {
        CLogCapture log;
        CDMI dmi;
        EXPECT_EQ(dmi.Read(), -1);
        EXPECT_TRUE(log.Contains("failed to Nand::Read()\n")) << log.Text();
        EXPECT_STREQ(dmi.ReadDRID(), "");
        EXPECT_STREQ(dmi.ReadManufacture(), "");
        // No read succeeded, so the number is the 0 of an empty record and not the all-ones value
        // of erased flash.
        EXPECT_EQ(dmi.ReadModemUsbId(), 0u);
        EXPECT_EQ(dmi.SetOEM("x", 1), -1);
        EXPECT_TRUE(log.Contains("failed to CDMI::Sync()\n"));
    }
    // With the device back, the old ID must still be there, which shows that the failed SetOEM did
    // no harm.
    sim_mtd_register();
    EXPECT_STREQ(CDMI().ReadDRID(), "AB");
}

// A flash whose reads fail while its writes work: the record in memory holds only what the
// caller set, and writing it back would blank the identity on every copy.
TEST_F(DmiTest, FailedReadNeverWritesBack) {
    ASSERT_EQ(CDMI().SetDRID("ABC", "123", 1), 0);
    {
        CDMI dmi;
        dmi.SetSerialNumver("SN1", 0);
        ASSERT_EQ(dmi.SetIMEI("356938035643809", 1), 0);
    }
    const std::string before = root.read("/dev/mtd6.img");
    sim_mtd_fail_reads(kMtd, true);
    {
        CLogCapture log;
        CDMI dmi;
        EXPECT_EQ(dmi.SetIMEI("111", 1), -1);
        EXPECT_EQ(dmi.Sync(), -1);
        EXPECT_TRUE(log.Contains("failed to Nand::Read()\n"));
    }
    sim_mtd_fail_reads(kMtd, false);
    // Comparing the whole image also catches an erase or a write outside the record, and
    // EXPECT_TRUE keeps a mismatch from printing both images.
    EXPECT_TRUE(root.read("/dev/mtd6.img") == before);
    CDMI after;
    EXPECT_STREQ(after.ReadDRID(), "ABC123");
    EXPECT_STREQ(after.ReadIMEI(), "356938035643809");
    EXPECT_STREQ(after.ReadSerialNumber(), "SN1");
}

// A power loss at any erase or page write of an update leaves the older or the newer record,
// also for a record without a recorder ID (no magic words: no copy is accepted, so an erased
// copy must not be taken for it); a later write-through of another field keeps that record.
TEST_F(DmiTest, PowerCutDuringAnUpdateLeavesAWholeRecord) {
    for (bool with_id : {true, false}) {
        SCOPED_TRACE(with_id ? "with recorder ID" : "without recorder ID");
        // With an ID, the serial number and the ID get the same text, so a record mixed from two
        // updates shows as a pair that doesn't match.
        auto store = [with_id](const char* id) {
            CDMI dmi;
            if (!with_id) return dmi.SetSerialNumver(id, 1);
            dmi.SetSerialNumver(id, 0);
            return dmi.SetDRID(id, "-", 1);
        };
        Flash();
        ASSERT_EQ(store("OLD"), 0);
        // This first update runs without a cut, just to count its write steps; the count sets the
        // range of the loop below.
        sim_fault_reset();
        ASSERT_EQ(store("NEW"), 0);
        int steps = (int)sim_fault_write_count();
        sim_fault_disable();
        ASSERT_GE(steps, 8);  // an erase and a page per copy

        // The extra round at steps + 1 places the cut after the last step, so the update completes
        // and must read as NEW. A cut at step 1 comes before any copy is finished and must leave
        // OLD.
        for (int cut = 1; cut <= steps + 1; cut++) {
            SCOPED_TRACE(cut);
            Flash();
            ASSERT_EQ(store("OLD"), 0);
            sim_fault_reset();
            sim_fault_arm_power_cut(cut, (uint32_t)cut);
            store("NEW");
            sim_fault_apply_power_cut();
            sim_fault_disable();
            CDMI after;
            std::string serial = after.ReadSerialNumber();
            EXPECT_TRUE(serial == "OLD" || serial == "NEW") << serial;
            if (cut > steps) {
                EXPECT_EQ(serial, "NEW");
            }
            if (cut == 1) {
                EXPECT_EQ(serial, "OLD");
            }
            if (with_id) {
                EXPECT_TRUE(after.IsValid());
                // The serial number says which record survived, and the ID must come from the same
                // one: OLD goes with "OLD-".
                EXPECT_EQ(std::string(after.ReadDRID()), serial + "-") << "fields of one record";
            } else {
                // Without an ID the surviving copy is harder to recognise, so another write is
                // made to prove that it builds on this record and doesn't replace it with an empty
                // one.
                ASSERT_EQ(after.SetIMEI("351756051523999", 1), 0);
                CDMI later;
                EXPECT_EQ(std::string(later.ReadSerialNumber()), serial);
                EXPECT_EQ(std::string(later.ReadIMEI()), "351756051523999");
            }
        }
    }
}

// A write-through of a value the flash already holds erases and writes nothing (a start without
// a recorder ID writes the empty serial number through each time); a real change, or one still
// pending from a setter without sync, is written.
TEST_F(DmiTest, WriteThroughOfTheSameValueLeavesTheFlashAlone) {
    {
        CDMI fresh;  // erased flash, no recorder ID: the empty serial number of every start
        // The counter goes on across objects, so only the difference belongs to this call.
        int before = sim_mtd_operations(kMtd);
        EXPECT_EQ(fresh.SetSerialNumver("", 1), 0);
        EXPECT_EQ(sim_mtd_operations(kMtd) - before, 0);
    }
    {
        CDMI dmi;
        dmi.SetSerialNumver("SN1", 0);
        dmi.SetModemUsbId(0x1BC7, 0x0021, 0);
        ASSERT_EQ(dmi.SetDRID("ABC", "123", 1), 0);
    }
    struct {
        const char* what;
        std::function<int(CDMI&)> set;
        bool writes;
    } cases[] = {
        {"same serial", [](CDMI& d) { return d.SetSerialNumver("SN1", 1); }, false},
        {"same recorder ID", [](CDMI& d) { return d.SetDRID("ABC", "123", 1); }, false},
        {"same USB id", [](CDMI& d) { return d.SetModemUsbId(0x1BC7, 0x0021, 1); }, false},
        {"same empty IMEI", [](CDMI& d) { return d.SetIMEI(nullptr, 1); }, false},
        {"new serial", [](CDMI& d) { return d.SetSerialNumver("SN2", 1); }, true},
        {"pending change, then the same serial",
         [](CDMI& d) {
             d.SetOEM("fleet", 0);
             return d.SetSerialNumver("SN2", 1);
         },
         true},
    };
    // The order matters, since each case finds the flash as the one before left it. "new serial"
    // stores SN2, so in the last case SN2 is no change, and only the pending OEM text can cause
    // the write.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CDMI dmi;
        int before = sim_mtd_operations(kMtd);
        EXPECT_EQ(c.set(dmi), 0);
        // Only whether the device was touched is compared, not how many operations an update
        // takes.
        EXPECT_EQ(sim_mtd_operations(kMtd) - before > 0, c.writes);
    }
    CDMI after;
    EXPECT_STREQ(after.ReadDRID(), "ABC123");
    EXPECT_STREQ(after.ReadSerialNumber(), "SN2");
    // The OEM text was set without sync and reached the flash only through the write of an
    // unchanged serial number.
    EXPECT_STREQ(after.ReadOEM(), "fleet");
    EXPECT_EQ(after.ReadModemUsbId(), 0x1BC70021u);
}

}  // namespace
