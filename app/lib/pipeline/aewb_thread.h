// Exposure and white-balance thread "AEWB": programs the statistics engine with its window
// grid, runs the 2A algorithm on each completed statistics buffer and applies the result to the
// sensor (gain, exposure) and to the previewer (white balance, colour matrices, edge
// enhancement, brightness and contrast, noise filters).
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "adv_thread.h"
#include "bsp_abi.h"
#include "capture.h"
#include "zr2a.h"

constexpr int AEWB_STATS_ALLOC = 98304;

class CAewb : public CAdvThread {
public:
    CAewb();
    ~CAewb() override;

    int Open(const char* path);
    int Close();
    int Init(int width, int height, unsigned long long standard, IxIoctl* sensor, IxIoctl* ipipe);
    int DeInit();
    int Prepare();
    int Play();
    // Bounded: the statistics read blocks until the engine completes a frame, and a camera
    // without signal completes none. 0 once the thread stopped, -1 when it stayed stuck in the
    // driver (then the thread is left to itself: see Stuck), -2 when it is moreover inside a
    // request to the sensor or the image pipe (those must then outlive it as well).
    int Stop();
    int CleanUp();
    // The thread did not answer a stop: it may still sit in the driver's read, so this object,
    // its descriptor and its buffers must outlive it (never destroyed). Should the read return,
    // the thread touches no device again (the engine and the sensor belong to the next loop) and
    // ends.
    bool Stuck() const { return mStuck; }
    // How long Stop waits (default 1 s; tests shorten or lengthen it).
    static void SetStopWaitMs(int ms);
    void PrintAewStatus(AEWB_AewbStatus* status);
    // Applies the changed blocks of one frame's result; 0, or -1 at the first failure.
    int aewbApplyPrm(AEWB_AewbStatus* status);

    static void U13Q9(int value, ipipe_float_u16* out);
    static void S12Q8(int value, ipipe_float_s16* out);

    const aew_configuration& Config() const { return mAewConfig; }

protected:
    int OnStart() override { return 0; }
    int OnStop() override { return 0; }
    int OnStep() override { return 0; }
    int OnPlayStart() override;
    int OnPlayStop() override;
    int OnPlayStep() override;

private:
    bool SetModule(int module, void* block, uint16_t length);
    bool GetModule(int module, void* block, uint16_t length);

    int mFd;
    char* mDevName;
    IxIoctl* mSensor;
    IxIoctl* mIpipe;
    aew_configuration mAewConfig;
    unsigned long mBufPhys[AEW_BUFFERS];
    AEWB_AewbStatus mStatus;
    unsigned long mPhys;
    void* mVirt;
    bool mStuck = false;
    // Set when Stop gives up; the thread checks it under mUse after each read.
    std::atomic<bool> mAbandoned{false};
    std::timed_mutex mUse;
};
