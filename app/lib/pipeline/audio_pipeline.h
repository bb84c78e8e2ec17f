// Audio pipeline: captures the microphone in 100 ms blocks of 16-bit mono samples at 8 kHz in
// its own thread (named after its PCM device), converts each block to G.711 mu-law, stamps it
// with its place in the stream and hands it to the glue's callback. A capture that stalls
// (failed reads, blocks of exact digital silence) restarts the device.
#pragma once

#include <stdint.h>

#include "adv_thread.h"
#include "pipeline.h"

// Description handed to the callback with each block. The stream clock runs at 7997 samples
// per second.
struct kv_audio_time_info {
    int64_t offset_ns;    // first sample of the block since the stream (re)started
    int64_t duration_ns;  // length of the block
};

class CPavonSound;

class CAudioPipeLine : public CAdvThread, public IPipeLine {
public:
    explicit CAudioPipeLine(const char* device);
    ~CAudioPipeLine() override;

    int Play() override;
    int Stop() override;
    int Prepare() override;
    int CleanUp() override;
    int SetResolution(int width, int height) override;
    int SetFps(int fps) override;
    int SetQuality(int quality) override;
    int SetBitrate(int bitrate) override;
    int SetAudioVolume(int volume) override;
    // The user record must begin with a signed 64-bit time base, which a restart clears.
    int SetCallBack(PipeLineCallback callback, void* user) override;
    int Destroy() override;

    // Closes and reopens the capture device; 0, or -1 when it cannot be opened again.
    int ResetAudio();

    int OpenCount() const { return mOpenCount; }
    int OpenTries() const { return mOpenTries; }
    int Gain() const { return mGain; }
    // The process-wide count of failed reads and silent blocks in a row (tests).
    static int ErrorCount();
    static void SetErrorCount(int value);
    // Test side: the pauses between steps go to `sleep_us` (null: the real sleep).
    static void SetSleepForTest(void (*sleep_us)(unsigned));

protected:
    int OnStart() override;
    int OnStop() override;
    int OnStep() override;
    int OnPlayStart() override;
    int OnPlayStop() override;
    int OnPlayStep() override;

private:
    bool Refused();
    int OpenDevice();

    char mDevice[128] = {};
    CPavonSound* mSound = nullptr;
    int mGain = 2;
    int mChannels = 1;
    int mPeriod = 800;  // frames: 100 ms at 8 kHz
    int mReadBytes = 1600;
    short* mSamples = nullptr;
    unsigned char* mMulaw = nullptr;
    PipeLineCallback mCallBack = nullptr;
    void* mUserData = nullptr;
    int64_t mTotalFrames = 0;
    int mCountPerSec = 0;
    long mTs = 0;
    int mOpenCount = 0;
    int mOpenTries = 0;
};
