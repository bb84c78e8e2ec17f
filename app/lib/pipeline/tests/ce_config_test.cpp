// The codec-engine configuration: trace settings from the environment, the module start order,
// the engine table and the resource-manager registry.
#include "xdc_config/ce_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim_codec.h"
#include "temp_root.h"

namespace {

// Clears the three trace variables on both sides of each test. They belong to the whole process,
// so a value from the shell or from an earlier test would change the masks compared here.
class CeConfig : public ::testing::Test {
protected:
    void SetUp() override {
        sim_codec_reset();
        unsetenv("CE_DEBUG");
        unsetenv("CE_CHECK");
        unsetenv("CE_TRACE");
    }
    void TearDown() override {
        unsetenv("CE_DEBUG");
        unsetenv("CE_CHECK");
        unsetenv("CE_TRACE");
        sim_codec_reset();
    }
    TempRoot m_root;
};

}  // namespace

TEST_F(CeConfig, TraceFromTheEnvironment) {
    struct Case {
        // A null in any of the three inputs means the variable is not set at all.
        const char* debug;
        const char* check;
        const char* trace;
        const char* mask;
        const char* dsp;
        // Goes to 1 in each row where CE_DEBUG is set, also for a value like "x" that is not a
        // number.
        int collect;
        // Of the values tried, only "1" in CE_CHECK turns this on; "0" and "y" act as if the
        // variable were absent.
        int checking;
    };
    // The mask is built from up to three parts in the order CE_DEBUG, CE_CHECK, CE_TRACE, joined
    // by semicolons. The last row sets all three and ends in ";*+7;OM=7"; a part on its own gets
    // no semicolon. Only CE_DEBUG fills the DSP mask.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "", "", 0, 0},
        {"1", nullptr, nullptr, "*+67,CE-3,GT_time=0,GT_prefix=1235", "*+67,GT_prefix=1235,GT_time=3", 1, 0},
        {"2", nullptr, nullptr,
         "*+01234567,CE-3,ti.sdo.ce.osal.SemMP=67,OG=467,OM=4567,OC=67,GT_time=0,GT_prefix=1235",
         "*+01234567,CR=67,ti.sdo.fc.dman3-2,ti.sdo.fc.dskt2-2,GT_prefix=1235,GT_time=3", 1, 0},
        {"x", nullptr, nullptr, "*+01234567,CE-3,GT_time=0,GT_prefix=12345",
         "*+01234567,GT_prefix=12345,GT_time=3", 1, 0},
        {nullptr, "1", nullptr, "*+7", "", 0, 1},
        {nullptr, "0", nullptr, "", "", 0, 0},
        {nullptr, "y", nullptr, "", "", 0, 0},
        {nullptr, nullptr, "ti.sdo.ce.Engine=01", "ti.sdo.ce.Engine=01", "", 0, 0},
        {"1", "1", "OM=7", "*+67,CE-3,GT_time=0,GT_prefix=1235;*+7;OM=7", "*+67,GT_prefix=1235,GT_time=3", 1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.debug ? c.debug : "-") + (c.check ? c.check : "-"));
        // Starts the counters again, so that gt_init_count is 1 in each row and not a running
        // total.
        sim_codec_reset();
        // A null removes the variable, which keeps one row's value from reaching the next.
        auto env = [](const char* name, const char* value) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        env("CE_DEBUG", c.debug);
        env("CE_CHECK", c.check);
        env("CE_TRACE", c.trace);
        // The variables must be in place before this call, because the trace settings are taken
        // from them during the start.
        CERuntime_init();
        sim_codec_runtime rt = sim_codec_runtime_state();
        EXPECT_EQ(rt.gt_init_count, 1);
        EXPECT_EQ(rt.trace_mask, c.mask);
        EXPECT_EQ(rt.dsp_trace_mask, c.dsp);
        EXPECT_EQ(rt.dsp_trace_collect, c.collect);
        EXPECT_EQ(rt.arg_checking, c.checking);
        CERuntime_exit();
    }
}

TEST_F(CeConfig, ModulesStartInOrderAndEveryFirstOpenAgain) {
    ti_sdo_ce_CERuntime_init__F();
    const std::vector<std::string> order = {"Global",   "Sem",    "SemMP",     "Memory", "Queue",
                                            "Comm",     "Thread", "Processor", "LockMP", "Algorithm",
                                            "XdmUtils", "Lock",   "Engine",    "Server"};
    // Compares names, order and number together, so a module started twice or too early fails as
    // well.
    EXPECT_EQ(sim_codec_runtime_state().modules, order);
    CERuntime_exit();
    EXPECT_EQ(sim_codec_runtime_state().exit_count, 1);
    // After the exit the engine cannot be opened until the runtime starts again.
    EXPECT_EQ(Engine_open("codec", nullptr, nullptr), nullptr);
    CERuntime_init();
    Engine_Handle e = Engine_open("codec", nullptr, nullptr);
    EXPECT_NE(e, nullptr);
    Engine_close(e);
    CERuntime_exit();
}

TEST_F(CeConfig, EngineTable) {
    CERuntime_init();
    const char* names[] = {"h264enc", "h264dec", "g711enc", "g711dec", "jpegenc", "jpegdec"};
    // Entry 0 is the engine with the codecs and entry 1 the empty local one; the checks rely on
    // these positions.
    const Engine_Desc& codec = Engine_config.engineTab[0];
    EXPECT_STREQ(codec.name, "codec");
    EXPECT_EQ(codec.serverName, nullptr);
    int n = 0;
    // The algorithm table has no length field: an entry with a null name ends it.
    for (const Engine_AlgDesc* a = codec.algTab; a->name; ++a, ++n) {
        // Must come before names[n] is read: a seventh algorithm would index past the six names,
        // and the ASSERT leaves the test first.
        ASSERT_LT(n, 6);
        EXPECT_STREQ(a->name, names[n]);
        EXPECT_EQ(a->isLocal, 1);
        EXPECT_NE(a->uuid, 0u);
    }
    // Catches a table that is too short, which the loop alone would let through.
    EXPECT_EQ(n, 6);
    EXPECT_EQ(codec.algTab[2].groupId, 1);
    EXPECT_EQ(codec.algTab[3].groupId, 2);
    EXPECT_EQ(codec.algTab[4].rpcProtocolVersion, 1);
    EXPECT_STREQ(codec.algTab[4].typeTab, "ti.sdo.ce.image1.IIMGENC1");
    EXPECT_STREQ(Engine_config.engineTab[1].name, "local");
    // The first entry is already the end mark, so this engine has no algorithms.
    EXPECT_EQ(Engine_config.engineTab[1].algTab[0].name, nullptr);
    EXPECT_STREQ(Engine_config.localEngine, "local");

    // Starts at -1 so that Engine_EOK can only be there if the open wrote it.
    int ec = -1;
    Engine_Handle e = Engine_open("codec", nullptr, &ec);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ec, Engine_EOK);
    EXPECT_EQ(Engine_open("video", nullptr, &ec), nullptr);
    EXPECT_EQ(ec, Engine_ENOTFOUND);
    // The local engine holds no algorithm.
    Engine_Handle local = Engine_open("local", nullptr, nullptr);
    ASSERT_NE(local, nullptr);
    VIDENC1_Params p = Venc1_Params_DEFAULT;
    // The name is valid but belongs to the other engine: lookup is per engine, and the same call
    // on e succeeds.
    EXPECT_EQ(VIDENC1_create(local, "h264enc", &p), nullptr);
    VIDENC1_Handle h = VIDENC1_create(e, "h264enc", &p);
    EXPECT_NE(h, nullptr);
    // The encoder is deleted before its engine is closed, since it was created from that engine.
    VIDENC1_delete(h);
    EXPECT_EQ(VIDENC1_create(e, "mpeg4enc", &p), nullptr);
    Engine_close(local);
    Engine_close(e);
    CERuntime_exit();
}

TEST_F(CeConfig, ResourceRegistryAndSettings) {
    EXPECT_EQ(RMAN_autoRegister(), 0);
    const char* names[] = {"HDVICP", "VICP2", "ADDRSPACE", "EDMA3CHAN", "MEMTCM", "GROUPUTILS"};
    ASSERT_EQ(RMAN_numRegistryEntries, 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(RMAN_registryEntries[i].name, names[i]);
        // All entries share one allocate and free pair with RMAN_PARAMS, so memory is taken and
        // given back by matching functions.
        EXPECT_EQ(RMAN_registryEntries[i].params.allocFxn, RMAN_PARAMS.allocFxn);
        EXPECT_EQ(RMAN_registryEntries[i].params.freeFxn, RMAN_PARAMS.freeFxn);
    }
    EXPECT_EQ(RMAN_PARAMS.maxAlgs, 11);
    void* mem = nullptr;
    ASSERT_TRUE(RMAN_PARAMS.allocFxn(&mem, 256, 128));
    // The third argument is the alignment: a multiple of 128 has its low seven bits clear.
    EXPECT_EQ((uintptr_t)mem % 128, 0u);
    RMAN_PARAMS.freeFxn(mem, 256);
    EXPECT_EQ(DMAN3_grantDmaChannels(0, nullptr, nullptr, 1), 0);
    EXPECT_EQ(DMAN3_releaseDmaChannels(nullptr, nullptr, 1), 0);

    // The inter-process keys are four letters read as a little-endian word.
    struct Key {
        const char* module;
        uint32_t value;
    };
    // For example 0x49564448 is stored as the bytes 48 44 56 49, which read "HDVI".
    const Key keys[] = {{"HDVICP", 0x49564448}, {"VICP2", 0x50434956},      {"EDMA3", 0x33414D44},
                        {"MEMTCM", 0x4D43544D}, {"GROUPUTILS", 0x534C4954}, {"algorithm", 0x4F474C41},
                        {"os", 0x4C41534F}};
    for (const Key& k : keys) {
        bool found = false;
        for (int i = 0; i < CE_moduleSettingCount; ++i) {
            const CE_ModuleSetting& s = CE_moduleSettings[i];
            // The search goes on after a match, so if a module has several settings with "key" in
            // the name, each must hold this value.
            if (strcmp(s.module, k.module) == 0 && strstr(s.setting, "key")) {
                EXPECT_EQ(s.value, k.value) << k.module;
                found = true;
            }
        }
        // Without this, a module whose key setting is absent would pass unnoticed.
        EXPECT_TRUE(found) << k.module;
    }
}
