// Mounting-angle calibration: angles from known vectors, the stored file's checks, the
// correction of samples, the calibration requests (key and remote) and the clear action.
#include "mount_angle.h"

#include <gtest/gtest.h>

#include "config_paths.h"
#include "dr_log.h"
#include "global_register.h"
#include "global_system.h"
#include "gsnr_fixture.h"
#include "kv_peer.h"

namespace {

// Requests, paths and card numbers are global state, so each test sets the request it needs before
// it calls the calibration.
class MountAngle : public ::testing::Test, public GsnrFixture {
protected:
    void SetUp() override {
        // One card with index 0 makes /mnt/mmc0 the card path. The directories below hold the
        // three copies of the angle file: the card's, the internal one and the start-up copy.
        GetGlobalSystem()->SetSD_count(1);
        GetGlobalSystem()->SetSD_P1_idx(0);
        root().mkdirs("/mnt/mmc0/device_info");
        root().mkdirs("/mnt/user0");
        root().mkdirs("/tmp/system/loading_info");
    }
    st_GsnrData10Hz_5P Second(short x, short y, short z) {
        Sample s10[10];
        for (Sample& s : s10) s = {x, y, z};
        return make_second(5000, s10, s10[0], s10[0]);
    }
    // Runs a calibration with the first sample (x, y, z): starts at t, completes 2 s later.
    int Calibrate(CAngleInfo& a, short x, short y, short z) {
        // remote_calibration must be set by the caller. The first call only starts the timing and
        // returns -1; a later call with the same request completes it.
        st_GsnrData10Hz_5P s = Second(x, y, z);
        // The times make the microseconds borrow from the seconds: 7002.898 is 1998 ms after the
        // start and must still wait, while 7002.900999 is just over 2000 ms.
        timeval t0 = {7000, 900000};
        EXPECT_EQ(-1, a.CheckGsnrCalibrationAt(&s, t0));
        timeval t1 = {7002, 898000};
        EXPECT_EQ(-1, a.CheckGsnrCalibrationAt(&s, t1)) << "1998 ms";
        timeval t2 = {7002, 900999};
        return a.CheckGsnrCalibrationAt(&s, t2);
    }
};

TEST_F(MountAngle, AnglesFromKnownVectors) {
    CAngleInfo a;
    // The angle comes from the ratio of X to Z. 500 / 866 lies slightly above the tangent of 30
    // degrees, so the cast to int gives 30 and not 29.
    EXPECT_EQ(30, (int)a.CalcAngle(500, 866));
    EXPECT_EQ(-30, (int)a.CalcAngle(-500, 866));
    EXPECT_EQ(0, (int)a.CalcAngle(0, 1000));
    EXPECT_NEAR(90.0f, a.CalcAngle(1000, 0), 0.01f);
    // The sign of Z counts: the ratio alone is almost 0 and would read as level.
    EXPECT_NEAR(180.0f, a.CalcAngle(1, -30000), 0.01f) << "upside down";
    CLogCapture log;
    EXPECT_EQ(0.0f, a.CalcAngle(0, 0));
    EXPECT_TRUE(log.Contains("###### zero"));
}

TEST_F(MountAngle, RemoteRequestCalibratesAfterTwoSecondsWithoutSelfadjOrSnapshot) {
    GetGlobalRegister()->net_service_type = 4;
    // 2 is the remote request and 1 the request by key. No selfadj.ini is written in this test,
    // and the remote request completes without it.
    GetGlobalRegister()->remote_calibration = 2;
    KvPeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_GE(ipc_init(), 0);
    CAngleInfo a;
    ASSERT_EQ(0, Calibrate(a, 500, 20, 866));
    EXPECT_EQ(30, a.Angle());
    EXPECT_EQ(500, a.RefX());
    EXPECT_EQ(20, a.RefY());
    EXPECT_EQ(866, a.RefZ());
    EXPECT_NEAR(0.866f, a.CosTheta(), 0.001f);
    EXPECT_NEAR(0.5f, a.SinTheta(), 0.0001f);
    EXPECT_EQ(1, a.AdjCalcAngle());
    EXPECT_EQ(0, GetGlobalRegister()->remote_calibration);
    // The stored text is the angle followed by the reference X, Y and Z. Both copies must be
    // identical.
    EXPECT_EQ("30, 500, 20, 866", root().read("/mnt/user0/angleInfo.ini"));
    EXPECT_EQ("30, 500, 20, 866", root().read("/mnt/mmc0/device_info/angleInfo.ini"));
    EXPECT_TRUE(peer.Take().empty()) << "a remote request sends no snapshot request";

    GValue_t ref = {500, 20, 866}, out = {};
    // X and Z are turned by the angle: X becomes 500 * 0.866 - 866 * 0.5 = 0 and Z becomes 500 *
    // 0.5 + 866 * 0.866 = 1000. Y only loses its reference of 20.
    a.AdjCamAngle(&ref, &out);
    EXPECT_EQ(0, out.X);
    EXPECT_EQ(0, out.Y);
    EXPECT_EQ(1000, out.Z) << "the reference sample reads as the vehicle at rest";

    st_GsnrData10Hz_5P s = Second(0, 0, 0);
    // Completion reset the request to 0, so a further call finds nothing to do and returns -1.
    EXPECT_EQ(-1, a.CheckGsnrCalibrationAt(&s, timeval{7010, 0})) << "request done";
}

TEST_F(MountAngle, KeyRequestNeedsSelfadjAndSendsOneSnapshotOnServiceType4) {
    GetGlobalRegister()->net_service_type = 4;
    KvPeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_GE(ipc_init(), 0);
    CAngleInfo a;

    GetGlobalRegister()->remote_calibration = 1;
    st_GsnrData10Hz_5P s = Second(500, 0, 866);
    EXPECT_EQ(-1, a.CheckGsnrCalibrationAt(&s, timeval{7000, 0}));
    EXPECT_EQ(0, GetGlobalRegister()->remote_calibration) << "no selfadj.ini: the request is dropped";
    EXPECT_EQ(0, a.AdjCalcAngle());

    // An empty file is enough: only its presence allows the request by key.
    root().write("/mnt/mmc0/config/selfadj.ini", "");
    GetGlobalRegister()->remote_calibration = 1;
    ASSERT_EQ(0, Calibrate(a, 866, 0, 500));
    EXPECT_EQ(45, a.Angle()) << "a tilt of 60 degrees is stored as 45";
    std::vector<uint8_t> f = peer.Take();
    ASSERT_EQ(24u, f.size());
    EXPECT_EQ(22u, KvPeer::u32(f, 16)) << "ipc_command_snapshot";
    EXPECT_TRUE(peer.Take().empty()) << "sent once";
}

TEST_F(MountAngle, KeyRequestOnOtherServicesSkipsTheSnapshot) {
    GetGlobalRegister()->net_service_type = 1;
    KvPeer peer;
    ASSERT_GE(ipc_init(), 0);
    root().write("/mnt/mmc0/config/selfadj.ini", "");
    GetGlobalRegister()->remote_calibration = 1;
    CAngleInfo a;
    // X and Z are both 0, so there is no direction to measure. The calibration still completes,
    // with angle 0 and the Y reference of 30.
    ASSERT_EQ(0, Calibrate(a, 0, 30, 0));
    EXPECT_EQ(0, a.Angle()) << "the zero vector";
    EXPECT_TRUE(peer.Take().empty());
    // Y becomes 130 - 30 = 100. X stays as it is with angle 0, and Z gains 1000 because a
    // reference Z of 0 is moved to the resting value of 1000.
    GValue_t in = {100, 130, 900}, out = {};
    a.AdjCamAngle(&in, &out);
    EXPECT_EQ(100, out.X);
    EXPECT_EQ(100, out.Y);
    EXPECT_EQ(1900, out.Z) << "only the reference offsets are removed";
}

TEST_F(MountAngle, StoredFileChecks) {
    struct Case {
        const char* text;
        int result, angle, refY;
    } cases[] = {
        {"30, 500, 20, 866", 0, 30, 20},
        {"60, 1, 2, 3", 0, 45, 2},
        {"-60, 1, 2, 3", 0, 45, 2},
        {"-45, 0, -2000, 2000", 0, -45, -2000},
        {"10, 0, 2001, 0", -1, 0, 0},
        {"10, -2001, 0, 0", -1, 0, 0},
        {"12", 0, 12, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Reference values up to 2000 either way are accepted and 2001 is refused, which leaves
        // the angle and references at 0 and the correction off. Fields that are not in the text
        // read as 0, so "12" and even an empty file are valid.
        root().write("/mnt/user0/angleInfo.ini", c.text);
        CAngleInfo a;
        EXPECT_EQ(c.result, a.ReadAngleInfo()) << c.text;
        EXPECT_EQ(c.result == 0 ? 1 : 0, a.AdjCalcAngle()) << c.text;
        EXPECT_EQ(c.angle, a.Angle()) << c.text;
        EXPECT_EQ(c.refY, a.RefY()) << c.text;
        if (c.result == 0) {
            // The start-up copy keeps the text as it was in the file, even where the angle in
            // memory was limited to 45.
            EXPECT_EQ(c.text, root().read("/tmp/system/loading_info/angleInfo.ini"));
        }
    }
    root().write("/mnt/user0/angleInfo.ini", "");
    // A file that does not exist gives -1, unlike an empty one, which is accepted as angle 0.
    ASSERT_EQ(0, remove(root().host("/mnt/user0/angleInfo.ini").c_str()));
    CAngleInfo none;
    EXPECT_EQ(-1, none.ReadAngleInfo());
    GValue_t in = {1, 2, 3}, out = {9, 9, 9};
    none.AdjCamAngle(&in, &out);
    EXPECT_EQ(9, out.X) << "no correction: nothing written";
}

// A card that comes after a calibration gets its angles from the start-up copy: the calibration
// refreshes that copy.
TEST_F(MountAngle, CardCopiedAfterACalibrationHoldsTheNewAngles) {
    root().write("/mnt/user0/angleInfo.ini", "10, 174, 0, 985");
    CAngleInfo a;
    // The read also places the old 10 degree text in the start-up copy. Unless the calibration
    // renewed it, the late copy would bring 10 degrees back to the card.
    ASSERT_EQ(0, a.ReadAngleInfo());
    GetGlobalRegister()->remote_calibration = 2;
    ASSERT_EQ(0, Calibrate(a, 500, 0, 866));
    ASSERT_EQ(30, a.Angle());
    char ldi[128], card[128];
    get_path_angleInfo(INI_NAME_TYPE_LDI, ldi, sizeof ldi);
    get_path_angleInfo(INI_NAME_TYPE_DEVICEINFO, card, sizeof card);
    config_store_SystemToSD(ldi, card);  // the late copy to the card
    EXPECT_EQ(root().read("/mnt/user0/angleInfo.ini"), root().read("/mnt/mmc0/device_info/angleInfo.ini"));
    // rfind with position 0 can match only at the start of the text, so a result of 0 means that
    // it begins with the new angle.
    EXPECT_EQ(0, root().read("/mnt/mmc0/device_info/angleInfo.ini").rfind("30, ", 0));
}

TEST_F(MountAngle, NandWriteFailureKeepsTheNewAngleInMemory) {
    // rmdir succeeds only on an empty directory, so this must come before anything is stored
    // there. Without the directory the internal write fails, yet the calibration still returns 0.
    ASSERT_EQ(0, rmdir(root().host("/mnt/user0").c_str()));
    GetGlobalRegister()->remote_calibration = 2;
    CAngleInfo a;
    CLogCapture log;
    ASSERT_EQ(0, Calibrate(a, 500, 0, 866));
    EXPECT_TRUE(log.Contains("failed WriteAngleInfo()"));
    EXPECT_EQ(30, a.Angle());
    EXPECT_FALSE(root().exists("/mnt/mmc0/device_info/angleInfo.ini")) << "the card copy is not written";
}

TEST_F(MountAngle, ClearInfoSkipsTheStoredAngleAndRemovesItOnRequest) {
    root().write("/mnt/user0/angleInfo.ini", "30, 500, 20, 866");
    root().write("/mnt/mmc0/device_info/angleInfo.ini", "30, 500, 20, 866");
    root().write("/mnt/mmc0/config/clearInfo", "");
    CAngleInfo a;
    a.Init();
    EXPECT_EQ(1, a.ClearInfoFlag());
    EXPECT_EQ(0, a.AdjCalcAngle()) << "the stored angle is not read";
    // 0 means that a pending clear was carried out, 1 that there was nothing to do. The clearing
    // removes both stored files and the request itself.
    EXPECT_EQ(0, a.CheckDeviceInfoAngleInfoUpdate());
    EXPECT_FALSE(root().exists("/mnt/user0/angleInfo.ini"));
    EXPECT_FALSE(root().exists("/mnt/mmc0/device_info/angleInfo.ini"));
    EXPECT_FALSE(root().exists("/mnt/mmc0/config/clearInfo"));
    EXPECT_EQ(1, a.CheckDeviceInfoAngleInfoUpdate()) << "done once";

    // A second object stands for the next start: the request file is gone, so Init() reads the
    // stored angle again.
    CAngleInfo b;
    root().write("/mnt/user0/angleInfo.ini", "-20, 1, 2, 3");
    b.Init();
    EXPECT_EQ(0, b.ClearInfoFlag());
    EXPECT_EQ(-20, b.Angle());
    EXPECT_EQ(1, b.CheckDeviceInfoAngleInfoUpdate());
}

TEST_F(MountAngle, ClearRequestOnTheSecondCardIsRemovedToo) {
    GetGlobalSystem()->SetSD_count(2);
    // Places the second card at index 1, which is /mnt/mmc1. The request lies only there, so
    // Init() has to look beyond the first card.
    GetGlobalSystem()->SetSD_P2_idx(1);
    root().write("/mnt/mmc1/config/clearInfo", "");
    CAngleInfo a;
    a.Init();
    ASSERT_EQ(1, a.ClearInfoFlag());
    EXPECT_EQ(0, a.CheckDeviceInfoAngleInfoUpdate());
    EXPECT_FALSE(root().exists("/mnt/mmc1/config/clearInfo")) << "it would clear again at every start";
}

}  // namespace
