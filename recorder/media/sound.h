// Sound thread "dr:sound" (thread id 27): plays the voice prompts and beeps from WAV files on
// the board's speaker. Other threads ask for a sound by its id or by an event id; the thread
// takes at most one request a second, the last one winning, and a new sound replaces the one
// playing at a period boundary.
#pragma once

#include <time.h>

#include <atomic>

#include "lock.h"
#include "thread.h"
#include "wav_file.h"

constexpr int SOUND_ID_MAX = 35;

// Sound ids (persisted in nothing, but fixed by the prompt tables; keep the numbers).
enum ALARM_SOUND {
    ERR_REC = 8,
    PANIC_BUTTON = 15,
    ZLXCMD_ALARMOUTCTRL_BEEP = 24,
};

// The folder of the prompt files.
constexpr const char* SOUND_DIR = "/opt/app/sound/";
// Playback: 8 kHz mono 16-bit, 400-frame periods (50 ms).
constexpr int SOUND_PERIOD_FRAMES = 400;
constexpr int SOUND_PERIOD_BYTES = SOUND_PERIOD_FRAMES * 2;

class CPavonSound;

// One loaded prompt with its repeat count and the interval value of the gap between repeats.
class CSoundSource {
public:
    CSoundSource(const char* path, int repeat, int interval);
    int Repeat() const { return mRepeat; }
    int Interval() const { return mInterval; }
    CWavFile& Wav() { return mWav; }

private:
    CWavFile mWav;
    int mRepeat;
    int mInterval;
};

class CSoundThread : public CThread {
public:
    CSoundThread();
    ~CSoundThread() override;

    // 0 when stored, -1 when refused (empty slot, chime policy). Any thread.
    virtual int Play(int id);
    void SetMute(int mute) { mMute = mute; }
    int IsMute() const { return mMute; }

    // Thread start without the thread (tests): device made and opened, table loaded; 0 or -1.
    int Setup();
    // One step of the thread's loop at wall-clock second `now`.
    virtual void Step(time_t now);
    int CurrentId() const { return mCurrentId; }
    CSoundSource* Source(int id) const {
        return (id >= 0 && id <= SOUND_ID_MAX) ? mSources[id].load() : nullptr;
    }

protected:
    int OnThread() override;
    virtual int CreateSoundDevice();
    virtual void LoadSoundSource();

    // Intake of the base class: the pending request, once a second, unless muted.
    void TakeRequest(time_t now);
    void WatchDevice();
    // One period of output; false when idle (nothing playing).
    bool Output();
    void PrepareSound();
    void Finish();
    void WriteSilence();
    void Load(int id, const char* file, int repeat);

    // Filled by the sound thread at its start; other threads only ask whether a source is there.
    std::atomic<CSoundSource*> mSources[SOUND_ID_MAX + 1] = {};
    char mSilence[SOUND_PERIOD_BYTES] = {};
    CPavonSound* mSound = nullptr;
    char* mBuf = nullptr;
    int mNumPeriods = 0;
    int mPeriodIndex = 0;
    int mRepeatLeft = 0;
    int mInterval = 0;
    std::atomic<int> mMute{1};  // written by the boot manager, read by this thread
    int mPcmState = 0;
    int mCurrentId = 0;
    CLock mLock;
    int mRequestId = 0;
    time_t mLastSecond = 0;
};

// The Pavon model's numbered voice prompts.
class CPavonSoundThread : public CSoundThread {
protected:
    void LoadSoundSource() override;
};

// The insurer edition's voice prompts; e-call and b-call prompts are not interrupted.
class CVelmorSoundThread : public CSoundThread {
public:
    int Play(int id) override;
    void Step(time_t now) override;

protected:
    void LoadSoundSource() override;

private:
    int mPriorityRequestId = 0;
    int mNormalRequestId = 0;
};

// Published whole once made: the supervision loop, the boot phases and the shutdown read it
// from their own threads.
extern std::atomic<CSoundThread*> gSoundThread;

// Builds the model's sound thread and starts it; the result of the start (0 or -1), or 0 when
// a terminate is pending.
int sound_thread_create();
// Joins and deletes the sound thread; 0.
int sound_thread_destroy();
// Asks the sound thread for sound `id` (0 to 35); other ids are refused with a log line.
void sound_play_soundID(int id);
// Plays the sound of event `id` when its buzzer setting allows it.
void sound_play_eventID(int id);
// 1 when the settings let event `id` sound, else 0.
int kv_event_buzzer_check(int id);
// The sound of event `id` (0 for none).
int sound_event_to_sound(int id);
