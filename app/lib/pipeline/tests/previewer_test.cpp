// Previewer and resizer set-up against the simulated image pipe, and the tuning files.
#include "previewer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "dr_log.h"
#include "sim_previewer.h"
#include "temp_root.h"

namespace {

// A complete file that passes the check, with each key at the start of its own line so that
// without() can drop one by its prefix. Some values sit on the edge of what is accepted: the last
// threshold is 1023 and the upper edge threshold 2047, and the cases below show 1024 and 2048
// being refused.
const char* const kNfFull =
    "en = 1\n"
    "gr_sample_meth = 2\n"
    "shft_val = 3\n"
    "spread_val = 31\n"
    "apply_lsc_gain = 0\n"
    "thr = 10, 20, 30, 40, 50, 60, 70, 1023\n"
    "str = 1, 2, 3, 4, 5, 6, 7, 31\n"
    "edge_det_min_thr = 0\n"
    "edge_det_max_thr = 2047\n";

// Copies the text line by line and leaves out each line that begins with the key. Only the start
// of a line counts, so "thr" drops the threshold list but keeps edge_det_min_thr. The text must
// end in a newline: otherwise find() gives npos, end + 1 wraps to 0 and the scan starts over.
std::string without(const std::string& text, const std::string& key) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at + 1);
        if (line.compare(0, key.size(), key) != 0) out += line;
        at = end + 1;
    }
    return out;
}

// The simulated devices keep their state outside the fixture, so it is reset on both sides of a
// test; a forced failure or a recorded module would otherwise reach the next one. Tuning files go
// through m_root under the same /mnt/mmc0 paths that the previewer reads.
class PreviewerTest : public ::testing::Test {
protected:
    void SetUp() override { sim_previewer_reset(); }
    void TearDown() override { sim_previewer_reset(); }
    TempRoot m_root;
};

// Reads four bytes in the host's byte order. memcpy avoids a cast from a byte buffer that promises
// no alignment for uint32_t. Nothing checks the range here, so callers first assert the size of
// the block.
uint32_t word(const std::vector<uint8_t>& b, int at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

}  // namespace

TEST_F(PreviewerTest, NoTuningFilesGivesEveryModuleTheDriverDefaults) {
    CTiPreviewer prev;
    ASSERT_EQ(prev.Open("/dev/davinci_previewer"), 1);
    ASSERT_EQ(prev.Init(1), 1);
    sim_previewer_state st = sim_previewer_get();
    EXPECT_EQ(st.mode, 0);
    EXPECT_TRUE(st.default_config);
    // The 52 bytes are 36 left alone plus four words at 36, 40, 44 and 48, which must hold 0 to 3.
    // The assertion is fatal because the loops below index without a check.
    ASSERT_EQ(st.cont_config.size(), 52u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(word(st.cont_config, 36 + 4 * i), (uint32_t)i);
    for (int i = 0; i < 36; ++i) EXPECT_EQ(st.cont_config[i], 0xA0 + i) << i;  // kept as the driver gave it
    ASSERT_EQ(st.modules.size(), 8u);
    // Each module must be set exactly once, by its defaults and under the start-up request number,
    // not the run-time one.
    for (auto& [id, m] : st.modules) {
        EXPECT_EQ(m.sets, 1) << id;
        EXPECT_EQ(m.defaults, 1) << id;
        EXPECT_EQ(m.last_request, PREV_S_PARAM) << id;
    }
    // Init(0) stops after the default configuration.
    sim_previewer_reset();
    // The same open previewer is initialised again. The reset before it emptied the module
    // records, so an empty map can only mean that this call set none.
    EXPECT_EQ(prev.Init(0), 1);
    EXPECT_TRUE(sim_previewer_get().modules.empty());
    EXPECT_EQ(prev.Close(), 1);
}

TEST_F(PreviewerTest, NoiseFilterFilesAreCheckedBeforeUse) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // A changed key is first removed and then appended, so each text holds it once. The wrapping
    // values matter because a plain range check after narrowing would miss them: 65536 cut to 16
    // bits is 0, just as 256 is in 8 bits.
    const Case cases[] = {
        {"complete", kNfFull, true},
        {"without gr_sample_meth", without(kNfFull, "gr_sample_meth"), true},
        {"without str", without(kNfFull, "str"), false},
        {"en out of range", without(kNfFull, "en ") + "en = 2\n", false},
        // Cut to 8 bits this would read 0 and pass; it is refused instead.
        {"en that wraps", without(kNfFull, "en ") + "en = 256\n", false},
        {"threshold too big", without(kNfFull, "thr") + "thr = 1, 2, 3, 4, 5, 6, 7, 1024\n", false},
        {"threshold that wraps", without(kNfFull, "thr") + "thr = 1, 2, 3, 4, 5, 6, 7, 65536\n", false},
        {"short threshold list", without(kNfFull, "thr") + "thr = 1, 2, 3\n", false},
        {"edge threshold too big", without(kNfFull, "edge_det_max_thr") + "edge_det_max_thr = 2048\n", false},
        {"garbage", "\x01\x02 binary\nen =\nthr = x\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_root.write("/mnt/mmc0/nf1.cfg", c.text);
        prev_nf nf;
        // Reading and judging are separate steps: the read reports 1 even for garbage or an empty
        // file, and only prev_check_nf() decides whether the values may be used.
        EXPECT_EQ(prev_read_nf("/mnt/mmc0/nf1.cfg", &nf), 1);
        EXPECT_EQ(prev_check_nf(nf), c.accepted);

        sim_previewer_reset();
        CTiPreviewer prev;
        ASSERT_EQ(prev.Open("/dev/davinci_previewer"), 1);
        // Init succeeds for refused files too; a bad tuning file costs only its own module's
        // settings, which fall back to the driver defaults.
        ASSERT_EQ(prev.Init(1), 1);
        sim_prev_module m = sim_previewer_get().modules[PREV_NF1];
        EXPECT_EQ(m.defaults, c.accepted ? 0 : 1);
        if (c.accepted) {
            // The size has to match before memcmp, which would otherwise read past a shorter
            // block.
            ASSERT_EQ(m.block.size(), sizeof(prev_nf));
            EXPECT_EQ(memcmp(m.block.data(), &nf, sizeof nf), 0);
        }
        EXPECT_EQ(sim_previewer_get().modules[PREV_NF2].defaults, 1);  // no nf2.cfg
    }
    prev_nf nf;
    m_root.write("/mnt/mmc0/nf1.cfg", kNfFull);
    ASSERT_EQ(prev_read_nf("/mnt/mmc0/nf1.cfg", &nf), 1);
    EXPECT_EQ(nf.en, 1);
    EXPECT_EQ(nf.gr_sample_meth, 2u);
    EXPECT_EQ(nf.thr[7], 1023);
    EXPECT_EQ(nf.str[7], 31);
    EXPECT_EQ(nf.edge_det_max_thr, 2047);
    m_root.write("/mnt/mmc0/nf1.cfg", without(kNfFull, "gr_sample_meth"));
    ASSERT_EQ(prev_read_nf("/mnt/mmc0/nf1.cfg", &nf), 1);
    // A missing gr_sample_meth is marked with all bits set, and the check lets that mark through,
    // as the case without the key shows.
    EXPECT_EQ(nf.gr_sample_meth, 0xFFFFFFFFu);
    // Only a file that does not exist makes the read return 0.
    EXPECT_EQ(prev_read_nf("/mnt/mmc0/none.cfg", &nf), 0);
}

TEST_F(PreviewerTest, GammaFileBuildsItsTablesFromTheRunningSum) {
    m_root.write("/mnt/mmc0/gamma.cfg",
                 "bypass_r = 0\nbypass_g = 0\nbypass_b = 0\ntbl_sel = 0\ntbl_size = 0\n10\n20\n30\n40\n");
    CTiPreviewer prev;
    ASSERT_EQ(prev.Open("/dev/davinci_previewer"), 1);
    ASSERT_EQ(prev.Init(1), 1);
    sim_prev_module m = sim_previewer_get().modules[PREV_GAMMA];
    EXPECT_EQ(m.defaults, 0);
    ASSERT_EQ(m.table.size(), 64u * 4);
    const ipipe_gamma_entry* t = reinterpret_cast<const ipipe_gamma_entry*>(m.table.data());
    // Each offset is the sum of the slopes before it: 0, then 10, then 10 + 20 = 30, then 30 + 30
    // = 60. The last slope, 40, enters no offset because the list ends there.
    const int want[4][2] = {{10, 0}, {20, 10}, {30, 30}, {40, 60}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].slope, want[i][0]);
        EXPECT_EQ(t[i].offset, want[i][1]);
    }
    // Entries past the end of the file's list stay zero in both fields; the running sum of 100 is
    // not carried on into them.
    for (int i = 4; i < 64; ++i) EXPECT_TRUE(t[i].slope == 0 && t[i].offset == 0) << i;

    struct Case {
        const char* name;
        const char* text;
        bool accepted;
        const char* log;
    };
    // With slopes 1000, 30 and 5 the offsets are 0, 1000 and 1030, so the third line is what
    // brings an offset over 1023. The slope 65537 would be 1 if cut to 16 bits; it is stored as
    // 0x7fff instead, which the check refuses.
    const Case cases[] = {
        {"no tbl_sel: the driver's table", "bypass_r = 0\nbypass_g = 0\nbypass_b = 0\ntbl_size = 0\n10\n",
         true, ""},
        {"tbl_sel 1", "bypass_r = 0\nbypass_g = 0\nbypass_b = 0\ntbl_sel = 1\n5000\n", true, ""},
        {"offsets past 1023",
         "bypass_r = 0\nbypass_g = 0\nbypass_b = 0\ntbl_sel = 0\ntbl_size = 0\n1000\n30\n5\n", false,
         "GAMMA R - table entry invalid"},
        {"red bypassed, blue tested",
         "bypass_r = 1\nbypass_g = 0\nbypass_b = 0\ntbl_sel = 0\ntbl_size = 0\n1000\n30\n5\n", false,
         "GAMMA B - table entry invalid"},
        {"slope that wraps", "bypass_r = 0\nbypass_g = 0\nbypass_b = 0\ntbl_sel = 0\ntbl_size = 0\n65537\n",
         false, "table[0].slope is 0x7fff"},
        {"bypass missing", "bypass_r = 0\nbypass_g = 0\ntbl_sel = 1\n", false, ""},
        {"bypass 2", "bypass_r = 2\nbypass_g = 0\nbypass_b = 0\ntbl_sel = 1\n", false, ""},
        {"garbage", "garbage\n\xff\xfe\n-\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_root.write("/mnt/mmc0/gamma.cfg", c.text);
        // The previewer stays open through all cases, so the records of the earlier Init must go
        // before this one is judged.
        sim_previewer_reset();
        CLogCapture log;
        ASSERT_EQ(prev.Init(1), 1);
        EXPECT_EQ(sim_previewer_get().modules[PREV_GAMMA].defaults, c.accepted ? 0 : 1);
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
}

TEST_F(PreviewerTest, EachInitFailureEndsInit) {
    struct Case {
        const char* name;
        unsigned long failing;
        int forceMode;
        int failModule;
        const char* log;
    };
    // Each row arms one fault and leaves the other two off: 0 for no failing request, -1 for no
    // forced mode or failing module. The default and the continuous configuration log the same
    // text, so only the request number tells those rows apart.
    const Case cases[] = {
        {"set mode", PREV_S_OPER_MODE, -1, -1, "Can't set operation mode in previewer ("},
        {"get mode", PREV_G_OPER_MODE, -1, -1, "Can't get operation mode from previewer ("},
        {"mode not continuous", 0, 1, -1, "failed to set mode to continuous in previewer"},
        {"default configuration", PREV_S_CONFIG, -1, -1,
         "Error in setting default previewer configuration ("},
        {"continuous configuration", PREV_G_CONFIG, -1, -1,
         "Error in setting default previewer configuration ("},
        {"module parameters", 0, -1, PREV_GAMMA, "Error in Setting GAMMA params from driver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_previewer_reset();
        if (c.failing) sim_previewer_fail_request(c.failing);
        sim_previewer_force_mode(c.forceMode);
        sim_previewer_fail_module(c.failModule);
        CTiPreviewer prev;
        ASSERT_EQ(prev.Open("/dev/davinci_previewer"), 1);
        CLogCapture log;
        EXPECT_EQ(prev.Init(1), 0);
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    // Without Open, both Init and a direct OnIoctl must report failure.
    CTiPreviewer closed;
    CLogCapture log;
    EXPECT_EQ(closed.Init(1), 0);
    EXPECT_TRUE(log.Contains("Cannot open previewer device"));
    EXPECT_FALSE(closed.OnIoctl((int)PREV_S_PARAM_RT, nullptr));
}

// The module-parameter record is taken under the start-up number and under the run-time pair.
TEST_F(PreviewerTest, ModuleParametersUnderBothRequestNumbers) {
    CTiPreviewer prev;
    ASSERT_EQ(prev.Open("/dev/davinci_previewer"), 1);
    prev_lum_adj lum{7, 16};
    prev_module_param p{};
    strcpy(p.version, "5.1");
    p.len = sizeof lum;
    p.module_id = PREV_LUM_ADJ;
    p.param = &lum;
    EXPECT_TRUE(prev.OnIoctl((int)PREV_S_PARAM, &p));
    // The parameter record holds a pointer to lum, so changing lum is enough for the second call
    // to send a new value.
    lum.brightness = 9;
    EXPECT_TRUE(prev.OnIoctl((int)PREV_S_PARAM_RT, &p));
    sim_prev_module m = sim_previewer_get().modules[PREV_LUM_ADJ];
    // Both request numbers reach the same module record: two sets are counted, the later number is
    // remembered and the block holds the later brightness.
    EXPECT_EQ(m.sets, 2);
    EXPECT_EQ(m.last_request, PREV_S_PARAM_RT);
    EXPECT_EQ(m.block, (std::vector<uint8_t>{9, 16}));
    // A separate zeroed record receives the answer, so 9 and 16 can only have come from the
    // device.
    prev_lum_adj back{};
    p.param = &back;
    EXPECT_TRUE(prev.OnIoctl((int)PREV_G_PARAM_RT, &p));
    EXPECT_EQ(back.brightness, 9);
    EXPECT_EQ(back.contrast, 16);
}

TEST_F(PreviewerTest, ResizerConfiguresItsSecondOutput) {
    struct Case {
        int dw, dh, rw, rh;
        uint32_t w104, w108;
    };
    // Equal sizes need zero in both words. For 704x480 against 640x360 the areas differ by 337920
    // - 230400 = 107520; the expected words equal half of that, 53760, and three quarters of it,
    // 80640.
    const Case cases[] = {{640, 360, 640, 360, 0, 0}, {704, 480, 640, 360, 53760, 80640}};
    for (const Case& c : cases) {
        sim_previewer_reset();
        CTiResiser rsz;
        ASSERT_EQ(rsz.Open("/dev/davinci_resizer"), 1);
        CLogCapture log;
        ASSERT_EQ(rsz.Init(c.dw, c.dh, c.rw, c.rh), 1);
        EXPECT_TRUE(log.Contains("RESIZER INITIALIZED"));
        sim_resizer_state st = sim_resizer_get();
        EXPECT_EQ(st.mode, 0);
        EXPECT_EQ(st.chain, 1);
        EXPECT_TRUE(st.default_config);
        const std::vector<uint8_t>& b = st.cont_config;
        // Fatal, since the checks below index up to byte 123.
        ASSERT_EQ(b.size(), 124u);
        EXPECT_EQ(b[0], 1);
        EXPECT_EQ(b[44], 1);
        EXPECT_EQ(word(b, 48), 9u);
        EXPECT_EQ(word(b, 56), (uint32_t)c.rw);
        EXPECT_EQ(word(b, 60), (uint32_t)c.rh);
        EXPECT_EQ(word(b, 72), 1u);
        EXPECT_EQ(word(b, 76), 1u);
        EXPECT_EQ(b[80], 32);
        EXPECT_EQ(b[81], 32);
        EXPECT_EQ(word(b, 84), 1u);
        EXPECT_EQ(word(b, 88), 1u);
        EXPECT_EQ(b[92], 32);
        EXPECT_EQ(b[93], 32);
        EXPECT_EQ(word(b, 96), 7u);
        EXPECT_EQ(word(b, 100), 7u);
        EXPECT_EQ(word(b, 104), c.w104);
        EXPECT_EQ(word(b, 108), c.w108);
        // Bytes it does not own stay as the driver gave them.
        for (int i : {1, 2, 3, 4, 20, 43, 45, 52, 64, 112, 123}) EXPECT_EQ(b[i], 0x40 + i) << i;
        // The output size is also read back from the simulated resizer, so the words at 56 and 60
        // are seen to take effect and not just to be stored.
        int w = 0, h = 0;
        sim_resizer_output(&w, &h);
        EXPECT_EQ(w, c.rw);
        EXPECT_EQ(h, c.rh);
    }

    struct Fail {
        unsigned long request;
        int forceMode;
        const char* log;
    };
    // The resizer's faults follow the previewer's scheme: a request number of 0 arms none, and a
    // forced mode of -1 leaves the mode alone.
    const Fail fails[] = {
        {RSZ_S_OPER_MODE, -1, "Can't set operation mode ("},
        {RSZ_G_OPER_MODE, -1, "Can't get operation mode ("},
        {0, 1, "Failed to set mode to continuous in resizer"},
        {RSZ_G_CONFIG, -1, "Error in getting channel configuration from resizer ("},
    };
    for (const Fail& f : fails) {
        sim_previewer_reset();
        if (f.request) sim_previewer_fail_request(f.request);
        sim_previewer_force_mode(f.forceMode);
        CTiResiser rsz;
        ASSERT_EQ(rsz.Open("/dev/davinci_resizer"), 1);
        CLogCapture log;
        EXPECT_EQ(rsz.Init(640, 360, 640, 360), 0);
        EXPECT_TRUE(log.Contains(f.log)) << log.Text();
    }
    CTiResiser closed;
    CLogCapture log;
    EXPECT_EQ(closed.Init(640, 360, 640, 360), 0);
    EXPECT_TRUE(log.Contains("device is not opened("));
}
