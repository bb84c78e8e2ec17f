#include "audio_pipeline.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "dr_log.h"
#include "g711.h"
#include "pcm_sound.h"

namespace {
// Failed reads and silent blocks in a row, shared by every audio pipeline (there is one).
std::atomic<int> g_error_count{0};

// The stream clock runs at 7997 samples per second.
constexpr int64_t kStreamRate = 7997;

// A read that fails at once waits one block's time before the next: a capture device that
// cannot be opened is then tried about once a second (every tenth failure), not a hundred times.
constexpr unsigned kFailedReadPauseUs = 100000;

void real_sleep(unsigned us) {
    usleep(us);
}
std::atomic<void (*)(unsigned)> g_sleep{real_sleep};

// Failed reads and failed opens: the first line, then one a minute with the count.
CLogRepeat g_read_failures;
CLogRepeat g_open_failures;

void pause_us(unsigned us) {
    g_sleep.load()(us);
}
}  // namespace

#define AUDIO_ERR(fmt, ...)                                                                              \
    dr_log_printf("\33[32mErr (%s/%s:%d) " fmt "\33[39m", GetThreadName2(), "audiopipeline", __LINE__, \
                  ##__VA_ARGS__)

extern "C" IPipeLine* CreateAudioPipeLine(const char* device) {
    return new CAudioPipeLine(device);
}

int CAudioPipeLine::ErrorCount() {
    return g_error_count.load();
}

void CAudioPipeLine::SetErrorCount(int value) {
    g_error_count = value;
}

void CAudioPipeLine::SetSleepForTest(void (*sleep_us)(unsigned)) {
    g_sleep = sleep_us ? sleep_us : real_sleep;
}

CAudioPipeLine::CAudioPipeLine(const char* device) {
    if (device) strncpy(mDevice, device, sizeof(mDevice) - 1);
    mReadBytes = mPeriod * mChannels * 2;
}

CAudioPipeLine::~CAudioPipeLine() {
    if (IsRunThread()) {
        Stop();
        CleanUp();
    }
    delete mSound;
    free(mSamples);
    free(mMulaw);
}

bool CAudioPipeLine::Refused() {
    if (!IsRunThread()) return false;
    printf("Can't set parameter due to thread is running\n");
    fflush(stdout);
    return true;
}

int CAudioPipeLine::Prepare() {
    if (Execute(mDevice) != 0) {
        printf("error : failed to %s()\n", "Prepare");
        fflush(stdout);
    }
    return 0;
}

int CAudioPipeLine::Play() {
    CallCommand(THREAD_CMD_PLAY);
    return 0;
}

int CAudioPipeLine::Stop() {
    CallCommand(THREAD_CMD_STOP);
    return 0;
}

int CAudioPipeLine::CleanUp() {
    Terminate();
    return 0;
}

int CAudioPipeLine::Destroy() {
    delete this;
    return 0;
}

int CAudioPipeLine::SetResolution(int, int) {
    Refused();
    return 0;
}
int CAudioPipeLine::SetFps(int) {
    Refused();
    return 0;
}
int CAudioPipeLine::SetQuality(int) {
    Refused();
    return 0;
}
int CAudioPipeLine::SetBitrate(int) {
    Refused();
    return 0;
}

int CAudioPipeLine::SetAudioVolume(int volume) {
    if (Refused()) return -1;
    mGain = volume;
    LOG_I("Set Audio Volume : %d\n", volume);
    return 0;
}

int CAudioPipeLine::SetCallBack(PipeLineCallback callback, void* user) {
    if (Refused()) return 0;
    mCallBack = callback;
    mUserData = user;
    printf("[%04d] %s(), mpCallBack(%p), mpUserData(%p)\n", 322, "SetCallBack", (void*)callback, user);
    fflush(stdout);
    return 0;
}

int CAudioPipeLine::OpenDevice() {
    mOpenTries++;
    mSound = new CPavonSound();
    char suffix[96];
    if (mSound->Open(mDevice, SND_PCM_STREAM_CAPTURE, 8000, (unsigned long)mPeriod, mChannels) != 0) {
        if (g_open_failures.Hit(suffix, sizeof suffix)) {
            printf("failed to audio_rec_open(%s)%s\n", mDevice, suffix);
            fflush(stdout);
        }
        return -1;
    }
    if (g_open_failures.End(suffix, sizeof suffix)) {
        printf("audio_rec_open(%s) opens again%s\n", mDevice, suffix);
        fflush(stdout);
    }
    return 0;
}

int CAudioPipeLine::OnStart() {
    // Without a device the buffers are still made: the reads fail, and the stream loop's
    // restart rule brings the device back.
    int rc = OpenDevice();
    mOpenCount++;
    mSamples = (short*)calloc(1, (size_t)mReadBytes);
    if (!mSamples) {
        printf("failed to malloc(%d)\n", mReadBytes);
        return -1;
    }
    mMulaw = (unsigned char*)calloc(1, (size_t)mPeriod);
    if (!mMulaw) {
        printf("failed to malloc(%ld)\n", (long)mPeriod);
        return -1;
    }
    return rc;
}

int CAudioPipeLine::OnStep() {
    // Keeps the capture drained while not playing; each read blocks for one period. A device
    // that fails at once is waited for instead of spun on.
    if (!mSound || !mSamples || mSound->Read(mSamples, (unsigned)mReadBytes) <= 0)
        pause_us(kFailedReadPauseUs);
    return 0;
}

int CAudioPipeLine::OnPlayStart() {
    mTotalFrames = 0;
    mCountPerSec = 0;
    mTs = 0;
    if (mSound) mSound->SetInputGain(INPUT_GAIN_ON, mGain, mGain);
    return 0;
}

int CAudioPipeLine::OnPlayStop() {
    return 0;
}

int CAudioPipeLine::OnPlayStep() {
    int n = (mSound && mSamples) ? mSound->Read(mSamples, (unsigned)mReadBytes) : -1;
    if (n > 0 && mCallBack && mMulaw) {
        LOG_REPEAT_END(g_read_failures, LOG_I, "capture reads again\n");
        if (n > mPeriod) n = mPeriod;  // never past the two buffers
        kv_audio_time_info t;
        t.offset_ns = mTotalFrames * 1000000000ll / kStreamRate;
        t.duration_ns = (int64_t)n * 1000000000ll / kStreamRate;
        for (int i = 0; i < n; ++i) mMulaw[i] = Lin2Mulaw(mSamples[i]);
        bool restart = false;
        if (n > 4) {
            if (mMulaw[0] == 0xFF && mMulaw[1] == 0xFF && mMulaw[2] == 0xFF && mMulaw[3] == 0xFF) {
                int count = g_error_count.load();
                if (mSamples[0] == 0 && mSamples[1] == 0 && mSamples[2] == 0 && mSamples[3] == 0 && count % 10 == 0) {
                    AUDIO_ERR("[%d]Audio Data Error : Capture [0x%x,0x%x,0x%x,0x%x],[0x%x,0x%x,0x%x,0x%x]\n", count,
                              mSamples[0], mSamples[1], mSamples[2], mSamples[3], mMulaw[0], mMulaw[1], mMulaw[2],
                              mMulaw[3]);
                    restart = true;
                }
                g_error_count++;
            } else {
                g_error_count = 0;
            }
        }
        mCallBack(mUserData, &t, mMulaw, n);
        mTotalFrames += n;
        mCountPerSec++;
        long now = (long)time(nullptr);
        if (now != mTs) {
            if (mCountPerSec != 10)
                LOG_T("mCountPerSec(%2d), mTotalFrames(%lld), mTs(%ld)/ts(%ld)\n", mCountPerSec,
                      (long long)mTotalFrames, mTs, now);
            mTs = now;
            mCountPerSec = 0;
        }
        // The block goes out with the stream time it was read in; only then does the restart
        // begin a new stream (and the consumer's new anchor).
        if (restart) ResetAudio();
        pause_us(1000);
        return 0;
    }
    int count = g_error_count.load();
    LOG_REPEAT(g_read_failures, AUDIO_ERR, "[%d]Read ret(%d),mCountPerSec(%2d), mTotalFrames(%lld)\n", count,
               n, mCountPerSec, (long long)mTotalFrames);
    if (count % 10 == 0) ResetAudio();
    g_error_count++;
    pause_us(n <= 0 ? kFailedReadPauseUs : 1000);
    return 0;
}

int CAudioPipeLine::ResetAudio() {
    if (mSound) {
        mSound->Close();
        delete mSound;
        mSound = nullptr;
    }
    if (OpenDevice() != 0) return -1;
    mTotalFrames = 0;
    mCountPerSec = 0;
    mTs = 0;
    mSound->SetInputGain(INPUT_GAIN_ON, mGain, mGain);
    if (mSamples) memset(mSamples, 0, (size_t)mReadBytes);
    // The consumer re-anchors its wall-clock time at the next block.
    if (mUserData) *(int64_t*)mUserData = 0;
    LOG_T("Restart Audio ----- %d\n", mOpenCount);
    mOpenCount++;
    return 0;
}

int CAudioPipeLine::OnStop() {
    if (mSound) {
        mSound->Close();
        delete mSound;
        mSound = nullptr;
    }
    free(mSamples);
    mSamples = nullptr;
    free(mMulaw);
    mMulaw = nullptr;
    return 0;
}
