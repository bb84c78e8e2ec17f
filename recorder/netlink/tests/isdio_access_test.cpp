// The iSDIO card access against the simulated card: the command write bytes, the sequence ids,
// the refusals, the AP-mode reading and the device use.
#include "isdio_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "sim_isdio.h"
#include "temp_root.h"
#include "vantile_control.h"

namespace {

struct IsdioTest : ::testing::Test {
    TempRoot root;
    IsdioTest() { sim_isdio_reset(); }
    ~IsdioTest() override { sim_isdio_reset(); }
};

// Golden: Establish "ab" / "12345678" / WPA2-PSK AES, then Disconnect, written from the
// command write format by hand.
TEST_F(IsdioTest, EstablishAndDisconnectBytesWithConsecutiveSequenceIds) {
    CISDIO card;
    ASSERT_NE(0, card.SupportWord());
    ASSERT_EQ(0, card.Establish("ab", "12345678", 6));
    ASSERT_EQ(0, card.Disconnect());
    ASSERT_EQ(0, card.Disconnect());

    const std::vector<uint8_t> establish = {
        0x01, 0x01, 0x00, 0x00, 52, 0, 0, 0, 0, 0, 0, 0,         // header: 1 command, 52 bytes
        0x00, 0x00, 0x03, 0x00, 0, 0, 0, 0, 0x03, 0x00, 0, 0,    // id 3, sequence 0, 3 arguments
        2, 0, 0, 0, 'a', 'b', 0, 0,                              // SSID, zero fill to 4
        8, 0, 0, 0, '1', '2', '3', '4', '5', '6', '7', '8',      // key, no fill
        1, 0, 0, 0, 6, 0, 0, 0,                                  // security mode
    };
    const std::vector<uint8_t> disconnect1 = {
        0x01, 0x01, 0x00, 0x00, 24, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x00, 0x07, 0x00, 1, 0, 0, 0, 0x00, 0x00, 0, 0,    // id 7, sequence 1, no arguments
    };
    std::vector<uint8_t> disconnect2 = disconnect1;
    disconnect2[16] = 2;
    auto cmds = sim_isdio_commands();
    ASSERT_EQ(3u, cmds.size());
    EXPECT_EQ(establish, cmds[0]);
    EXPECT_EQ(disconnect1, cmds[1]);
    EXPECT_EQ(disconnect2, cmds[2]);
    EXPECT_EQ("ab", sim_isdio_last_ssid());
    EXPECT_EQ(6, sim_isdio_last_security());
    EXPECT_EQ(3u, card.SequenceId());
    // Opened and closed around every transfer.
    EXPECT_EQ(0, sim_isdio_open_now());
}

TEST_F(IsdioTest, EmptySsidOrKeyIsRefusedWithoutUsingASequenceId) {
    CISDIO card;
    struct Case {
        const char* ssid;
        const char* key;
    } cases[] = {{"", "12345678"}, {nullptr, "12345678"}, {"ab", ""}, {"ab", nullptr}};
    for (const Case& c : cases) EXPECT_EQ(-1, card.Establish(c.ssid, c.key, 6));
    EXPECT_TRUE(sim_isdio_commands().empty());
    EXPECT_EQ(0u, card.SequenceId());
    // Texts that cannot fit the one command write are refused too.
    std::string longKey(300, 'k');
    EXPECT_EQ(-1, card.Establish(longKey.c_str(), longKey.c_str(), 6));
    ASSERT_EQ(0, card.Establish("x", "k", 6));
    ASSERT_EQ(1u, sim_isdio_commands().size());
    EXPECT_EQ(0, sim_isdio_commands()[0][16]);  // the first accepted command still has sequence 0
}

TEST_F(IsdioTest, CardWithoutIsdioIsNeverTouched) {
    sim_isdio_set_support(0);
    CISDIO card;
    int opens = sim_isdio_opens();
    EXPECT_EQ(0, card.Establish("ab", "12345678", 6));
    EXPECT_EQ(0, card.Disconnect());
    EXPECT_EQ(0, card.Read_Status_Register());
    EXPECT_EQ(-1, card.IsAPMODE());
    EXPECT_EQ(-1, card.IsConnected());
    EXPECT_EQ(0, card.Write_shared_memory(1, '1'));
    EXPECT_EQ(opens, sim_isdio_opens());
    EXPECT_TRUE(sim_isdio_commands().empty());
}

TEST_F(IsdioTest, AbsentDeviceReadsAsNoSupport) {
    sim_isdio_set_present(0);
    CISDIO card;
    EXPECT_EQ(0, card.SupportWord());
    uint8_t b[4];
    EXPECT_EQ(-1, card.Read(0x0400, b, sizeof b));
}

TEST_F(IsdioTest, ApModeFromChannelAndCommandProgress) {
    CISDIO card;
    ASSERT_EQ(1, card.Read_Status_Register());
    EXPECT_EQ(0, card.IsAPMODE());

    // While entry 1 reports processing the answer is 2 whatever the channel says.
    sim_isdio_set_processing_reads(2);
    ASSERT_EQ(0, card.Establish("ab", "12345678", 6));
    ASSERT_EQ(1, card.Read_Status_Register());
    EXPECT_EQ(2, card.IsAPMODE());
    ASSERT_EQ(1, card.Read_Status_Register());
    EXPECT_EQ(2, card.IsAPMODE());
    ASSERT_EQ(1, card.Read_Status_Register());
    EXPECT_EQ(1, card.IsAPMODE());

    // The images are only as fresh as the last successful read.
    sim_isdio_set_ap(0);
    sim_isdio_fail_reads(1);
    EXPECT_EQ(0, card.Read_Status_Register());
    EXPECT_EQ(1, card.IsAPMODE());
    ASSERT_EQ(1, card.Read_Status_Register());
    EXPECT_EQ(0, card.IsAPMODE());
}

TEST_F(IsdioTest, FailedStatusReadKeepsTheMacAddress) {
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    sim_isdio_set_mac(mac);
    CISDIO card;
    ASSERT_EQ(1, card.Read_Status_Register());
    const uint8_t other[6] = {9, 9, 9, 9, 9, 9};
    sim_isdio_set_mac(other);
    sim_isdio_fail_reads(1);
    EXPECT_EQ(0, card.Read_Status_Register());
    uint8_t got[6];
    card.GetMACAddress(got);
    EXPECT_EQ(0, memcmp(mac, got, 6));
}

TEST_F(IsdioTest, SharedMemoryBytes) {
    CISDIO card;
    EXPECT_EQ('2', card.Write_shared_memory(4, 0x132));  // only the low byte goes to the card
    EXPECT_EQ('2', sim_isdio_shared(4));
    EXPECT_EQ('2', card.Read_shared_memory(4));
    sim_isdio_fail_reads(1);
    EXPECT_EQ(0, card.Read_shared_memory(4));
}

// The default form: the card's own SSID from its MAC address and the provisioned key; without a
// provisioned key it is refused like any Establish without a key.
TEST_F(IsdioTest, DefaultEstablishUsesTheCardsNameAndTheProvisionedKey) {
    const uint8_t mac[6] = {0x00, 0x19, 0x3c, 0xa1, 0xb2, 0xc3};
    struct Case {
        const char* what;
        bool provisioned;
        int support;
        int result;
        size_t commands;
    };
    const Case cases[] = {
        {"provisioned", true, 1, 0, 1},
        {"no key provisioned", false, 1, -1, 0},
        {"card without iSDIO", true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim_isdio_reset();
        sim_isdio_set_mac(mac);
        sim_isdio_set_support(c.support);
        if (c.provisioned)
            root.write("/opt/app/default_config/vantile.ini", "[VANTILE]\r\nKEY_SEED=5eed1234\r\n", 0600);
        else
            bsp_unlink("/opt/app/default_config/vantile.ini");
        CISDIO card;
        card.Read_Status_Register();
        CLogCapture log;
        EXPECT_EQ(c.result, card.Establish());
        ASSERT_EQ(c.commands, sim_isdio_commands().size());
        if (c.result == -1) {
            EXPECT_TRUE(log.Contains("networkkey is not set")) << log.Text();
            EXPECT_EQ(0u, card.SequenceId());
        }
        if (c.commands == 0) continue;
        EXPECT_EQ("vantile_00193ca1b2c3", sim_isdio_last_ssid());
        EXPECT_EQ(6, sim_isdio_last_security());
        // The same key the card control gives this card, never the old built-in one.
        char key[9] = "";
        ASSERT_TRUE(derive_key(mac, key));
        EXPECT_EQ(std::string(key), sim_isdio_last_key());
        EXPECT_NE("40719263", sim_isdio_last_key());
        EXPECT_FALSE(log.Contains(key));
    }
}

}  // namespace
