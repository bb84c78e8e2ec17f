/*
 * Plays WAV prompts on a thread of its own. Callers only leave a sound id behind under mLock; the
 * thread looks for it when the second changes, points its playback state at the loaded samples and
 * writes one period per pass, so a new request can cut in between periods. The two derived classes
 * bring their own file tables, and CVelmorSoundThread also its own request rules. Events go
 * through a settings check and a mapping to a sound id first. Requests made before
 * sound_thread_create, or before the thread has loaded its table, are not played.
 */
#include "sound.h"

#include <string.h>
#include <unistd.h>

#include <string>

#include "dr_log.h"
#include "global_data.h"
#include "global_register.h"
#include "global_status.h"
#include "model.h"
#include "pcm_sound.h"
#include "system_config.h"
#include "thread_table.h"
#include "watchdog.h"

// Null while no sound thread exists; the play functions then do nothing.
std::atomic<CSoundThread*> gSoundThread{nullptr};

namespace {
#define KV_SOUND_ERR(fmt, ...) \
    dr_log_printf("\33[32mErr (%s/%s:%d) " fmt "\n\33[39m", GetThreadName2(), "kv_sound", __LINE__, ##__VA_ARGS__)

// The gap between repeats is counted down in steps of kGapStep, one silent period for each:
// 1000000 / 100000 gives 10 periods.
constexpr int kInterval = 1000000;
// A large count rather than a special value: the repeat logic treats it like any other, and in
// practice the sound runs until another request replaces it.
constexpr int kForever = 10000000;
constexpr int kGapStep = 100000;

// `repeat` is the total number of plays, not the extra ones: 1 plays once, 3 plays three times.
struct Row {
    int id;
    const char* file;
    int repeat;
};

// An id without a row, such as 13 or 20 here, has no source, and Play refuses it with an error.
// The ids are the numbers that sound_event_to_sound returns, so a change there needs a look at all
// three tables.
const Row kBaseTable[] = {
    {2, "beep.wav", 1},           {3, "event.wav", 1},           {5, "beep.wav", kForever},
    {6, "beep.wav", kForever},    {7, "error.wav", 3},           {8, "error.wav", 3},
    {11, "beep.wav", 1},          {12, "network_error.wav", 3},  {14, "traffic_warning.wav", 1},
    {15, "beep_event.wav", 1},    {16, "event.wav", 1},          {17, "event.wav", 1},
    {18, "event.wav", 1},         {19, "event.wav", 1},          {21, "traffic_warning.wav", 2},
    {23, "event.wav", 1},         {24, "beep.wav", 1},           {25, "trigger.wav", 1},
    {26, "trigger.wav", 1},       {27, "trigger.wav", 1},        {28, "trigger.wav", 1},
    {29, "trigger.wav", 1},       {30, "event.wav", 1},          {31, "event.wav", 1},
    {32, "event.wav", 1},         {33, "event.wav", 1},          {34, "event.wav", 1},
};

const Row kPavonTable[] = {
    {2, "1_System_Start.wav", 1},        {5, "beep.wav", kForever},
    {6, "beep.wav", kForever},           {7, "error.wav", 4},
    {8, "4_System_Error.wav", 1},        {11, "beep.wav", 1},
    {12, "5_Network_Device_Error.wav", 1}, {13, "6_Network_Data_Error.wav", 1},
    {14, "7_Calibration.wav", 1},        {15, "16_beep_Panic_Button.wav", 1},
    {16, "9_Sudden_Accel.wav", 1},       {17, "10_Sudden_Brake.wav", 1},
    {18, "11_Sudden_Steering.wav", 1},   {19, "13_Shock.wav", 1},
    {20, "14_Continuous_Driving.wav", 1}, {21, "15_Over_Speed.wav", 1},
};

const Row kVelmorTable[] = {
    {2, "1_System_Start_V.wav", 1},        {5, "beep.wav", kForever},
    {6, "beep.wav", kForever},             {7, "error.wav", 1},
    {8, "3_System_Error_V.wav", 1},        {11, "beep.wav", 1},
    {12, "4_Network_Device_Error_V.wav", 1}, {13, "5_Network_Data_Error_V.wav", 1},
    {14, "2_Calibration_V.wav", 1},        {15, "9_bCall_V.wav", 1},
    {16, "10_Sudden_Accel_V.wav", 1},      {17, "11_Sudden_Brake_V.wav", 1},
    {18, "12_Sudden_Steering_V.wav", 1},   {19, "14_Shock_V.wav", 1},
    {22, "6_eCall_Send_Error_V.wav", 1},   {23, "8_eCall_V.wav", 1},
};

// The ids that CVelmorSoundThread keeps in its priority slot and does not let normal prompts
// interrupt.
bool is_ecall_prompt(int id) {
    return id == 15 || id == 22 || id == 23;
}
}  // namespace

// ---- source ---------------------------------------------------------------------------------

CSoundSource::CSoundSource(const char* path, int repeat, int interval)
    : mWav(path), mRepeat(repeat), mInterval(interval) {
    // Prompts are played as 8 kHz mono 16-bit samples whatever the header says; a file in
    // another form still plays (its bytes read as such samples), and says so once.
    if (mWav.GetData() && (mWav.GetChannels() != 1 || mWav.GetBitsPerSample() != 16 || mWav.GetSampleRate() != 8000))
        LOG_I("%s is not 8 kHz mono 16-bit (%d Hz, %d ch, %d bit)\n", path, mWav.GetSampleRate(), mWav.GetChannels(),
              mWav.GetBitsPerSample());
}

// ---- thread ---------------------------------------------------------------------------------

CSoundThread::CSoundThread() : CThread(0x20000) {}

// Frees what the thread plays from, so the thread must have ended before; sound_thread_destroy
// calls Terminate first.
CSoundThread::~CSoundThread() {
    for (auto& s : mSources) delete s.exchange(nullptr);
    delete mSound;
}

int CSoundThread::CreateSoundDevice() {
    mSound = new CPavonSound();
    return 0;
}

// The new source goes into its slot before the old one is deleted, so the slot never holds a freed
// pointer. A file without data still fills the slot: Play accepts the id, and PrepareSound then
// drops it.
void CSoundThread::Load(int id, const char* file, int repeat) {
    std::string path = std::string(SOUND_DIR) + file;
    delete mSources[id].exchange(new CSoundSource(path.c_str(), repeat, kInterval));
}

void CSoundThread::LoadSoundSource() {
    for (const Row& r : kBaseTable) Load(r.id, r.file, r.repeat);
}

void CPavonSoundThread::LoadSoundSource() {
    for (const Row& r : kPavonTable) Load(r.id, r.file, r.repeat);
}

void CVelmorSoundThread::LoadSoundSource() {
    for (const Row& r : kVelmorTable) Load(r.id, r.file, r.repeat);
}

// Runs on the sound thread. The table is loaded only once the device is open, so after a failure
// the slots stay empty and Play returns -1.
int CSoundThread::Setup() {
    if (CreateSoundDevice() != 0 || !mSound) {
        KV_SOUND_ERR("failed create CPavonSound");
        KV_SOUND_ERR("failed to CreateSoundDevice()");
        return -1;
    }
    if (mSound->Open("plughw:0,0", SND_PCM_STREAM_PLAYBACK, 8000, SOUND_PERIOD_FRAMES, 1) != 0) {
        KV_SOUND_ERR("failed to CSound::Open()");
        return -1;
    }
    LoadSoundSource();
    return 0;
}

// Steps every 10 ms or so until the quit flag is set, then leaves in two stages: it first reports
// itself ready, then waits for its turn in the shutdown order before closing the device.
int CSoundThread::OnThread() {
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalStatus* st = GetGlobalStatus();
    if (reg->sys_status & SYS_STATUS_TERMINATE) return 0;
    if (Setup() != 0) return -1;
    // Registered only after Setup succeeded, so a thread that gave up early is not watched for a
    // sign of life.
    st->SetThreadB(THREAD_ID_SOUND, 1);
    thread_wdt_register(THREAD_ID_SOUND, 1);
    const char* name = get_thread_name(THREAD_ID_SOUND);
    for (;;) {
        usleep(10000);
        thread_wdt_update(THREAD_ID_SOUND);
        if (st->GetThreadQuit() != 1) {
            Step(time(nullptr));
            continue;
        }
        // The thread's flag doubles as the marker for the first pass after quit: it is cleared
        // here, so later passes go on to the shutdown counter.
        if (st->GetThreadB(THREAD_ID_SOUND)) {
            LOG_D("%s Thread Quit : Ready\n", name);
            thread_wdt_register(THREAD_ID_SOUND, 0);
            st->SetThreadB(THREAD_ID_SOUND, 0);
            st->SetShutdownThreadB(THREAD_ID_SOUND, 1);
            continue;
        }
        unsigned counter = st->GetShutdown();
        // The counter has to reach this thread's id before it ends. Until then the loop keeps
        // waiting without calling Step, so no more samples are written.
        if (counter >= THREAD_ID_SOUND) {
            LOG_D("%s GetGlobalStatus()->GetShutdown() -%d/%d\n", name, (int)counter, THREAD_ID_SOUND);
            mSound->Close();
            thread_wdt_register(THREAD_ID_SOUND, 0);
            st->SetThreadB(THREAD_ID_SOUND, 0);
            st->SetShutdownThreadB(THREAD_ID_SOUND, 0);
            LOG_D("%s Thread End\n", name);
            return 0;
        }
        usleep(100000);
    }
}

// Looks at the request once per second, so of several requests in the same second the last one
// wins: 7 followed by 16 plays only 16.
void CSoundThread::TakeRequest(time_t now) {
    if (now == mLastSecond) return;
    mLastSecond = now;
    if (mMute) return;  // the request stays pending
    CAutoLock lock(&mLock);
    // A different id cuts off the current sound. The id already playing is discarded without a
    // restart, which keeps repeated alarms from stuttering.
    if (mRequestId != 0 && mRequestId != mCurrentId) {
        mCurrentId = mRequestId;
        PrepareSound();
    }
    mRequestId = 0;
}

// Acts on changes of state only, so the amplifier is switched off once per underrun and not on
// every pass. Without a device the state is -1.
void CSoundThread::WatchDevice() {
    int state = mSound ? mSound->GetState() : -1;
    if (state == mPcmState) return;
    // The stream ran dry after the last period: the amplifier goes off.
    if (mPcmState == SND_PCM_STATE_RUNNING && state == SND_PCM_STATE_XRUN) {
        mSound->SetSpeakerVolume(0, 0, 0);
        // ALSA takes no more samples in the XRUN state until the stream is prepared again; without
        // this the next prompt would stay silent.
        mSound->Prepare();
    }
    mPcmState = state;
}

void CSoundThread::WriteSilence() {
    if (mSound) mSound->Write((short*)mSilence, SOUND_PERIOD_BYTES);
}

// Writes at most one period of the prompt per call. False means there is nothing to play, and the
// callers then sleep a little longer.
bool CSoundThread::Output() {
    if (!mBuf) return false;
    if (mPeriodIndex < mNumPeriods) {
        if (mSound) mSound->Write((short*)(mBuf + (size_t)SOUND_PERIOD_BYTES * mPeriodIndex), SOUND_PERIOD_BYTES);
        mPeriodIndex++;
        return true;
    }
    // One round is done. With a repeat of 3 the count goes to 2 and 1, each followed by the gap
    // and a new start, then to 0, which finishes.
    mRepeatLeft--;
    if (mRepeatLeft > 0) {
        mPeriodIndex = 0;
        // The whole gap is written within this one call, so a new request has to wait until it is
        // through.
        for (int v = mInterval; v > 0; v -= kGapStep) WriteSilence();
    } else {
        Finish();
        WriteSilence();
    }
    return true;
}

// An idle pass also calls Finish, which clears an id left over from a request that had no samples.
void CSoundThread::Step(time_t now) {
    TakeRequest(now);
    WatchDevice();
    if (!Output()) {
        Finish();
        usleep(10000);
    }
}

// Points the playback state at the source of mCurrentId. Only whole periods are counted, so a tail
// shorter than a period is not played. Called with mLock held.
void CSoundThread::PrepareSound() {
    // Cleared before the lookup: if the id has no source, mBuf may still be that of the
    // interrupted sound, and with no periods and no rounds left Output goes straight to Finish.
    mNumPeriods = 0;
    mPeriodIndex = 0;
    mRepeatLeft = 0;
    CSoundSource* src = Source(mCurrentId);
    if (!src) return;
    mBuf = src->Wav().GetData();
    mRepeatLeft = src->Repeat();
    mInterval = src->Interval();
    LOG_I("Play(%d,%d), mBuf(%p), numOfFrames(%d)\n", mCurrentId, mRepeatLeft, (void*)mBuf,
          src->Wav().GetNumOfFrames());
    if (mBuf) {
        // The amplifier goes on before the first period is written; WatchDevice turns it off when
        // the stream has run dry.
        if (mSound) mSound->SetSpeakerVolume(1, 100, 100);
        mPeriodIndex = 0;
        // Whole periods of the data chunk as 16-bit samples: never past the file's bytes,
        // whatever its header says.
        mNumPeriods = src->Wav().GetDataSize() / SOUND_PERIOD_BYTES;
    } else {
        // No samples, so the id is forgotten; a later request for it is then tried again and not
        // taken for the one playing.
        mCurrentId = 0;
    }
}

void CSoundThread::Finish() {
    // Called on idle passes too, where there is nothing to reset.
    if (mCurrentId == 0 && !mBuf) return;
    if (mCurrentId == SOUND_ID_MAX && Source(SOUND_ID_MAX) && !Source(SOUND_ID_MAX)->Wav().GetData())
        delete mSources[SOUND_ID_MAX].exchange(nullptr);
    mCurrentId = 0;
    mBuf = nullptr;
    mNumPeriods = 0;
    mPeriodIndex = 0;
    mRepeatLeft = 0;
}

// Checks that the id has a source and that the chime setting allows it, then stores it; the sound
// starts later on the sound thread. A return of 0 means stored, not played, since a later request
// can still replace it.
int CSoundThread::Play(int id) {
    if (!Source(id)) {
        KV_SOUND_ERR("mSources[%d] is NULL", id);
        return -1;
    }
    // Type 0 lets only the panic button and the alarm-out beep through, type 2 also ERR_REC; other
    // types let all ids pass. A suppressed sound returns -1.
    if (IsSupportAudioChimeType()) {
        int type = SYS.usr_cfg.audio_chime_type;
        if (type == 0 && id != PANIC_BUTTON && id != ZLXCMD_ALARMOUTCTRL_BEEP) {
            LOG_T("[id %d]Audio Chime Off ( except PANIC_BUTTON,ZLXCMD_ALARMOUTCTRL_BEEP ) \n", id);
            return -1;
        }
        if (type == 2 && id != ERR_REC && id != PANIC_BUTTON && id != ZLXCMD_ALARMOUTCTRL_BEEP) {
            LOG_T("[id %d]Audio Chime SD Error Only ( except PANIC_BUTTON,ZLXCMD_ALARMOUTCTRL_BEEP,ERR_REC ) \n", id);
            return -1;
        }
    }
    CAutoLock lock(&mLock);
    mRequestId = id;
    return 0;
}

// Keeps two slots, so that a normal prompt requested in the same second cannot overwrite a waiting
// priority prompt. The chime setting is not consulted here.
int CVelmorSoundThread::Play(int id) {
    if (!Source(id)) {
        KV_SOUND_ERR("mSources[%d] is NULL", id);
        return -1;
    }
    CAutoLock lock(&mLock);
    if (is_ecall_prompt(id))
        mPriorityRequestId = id;
    else
        mNormalRequestId = id;
    return 0;
}

// Same yearly-cheap check of the second as the base class, but with two slots: a priority prompt
// interrupts whatever plays, a normal one only sounds that are not priority prompts themselves.
void CVelmorSoundThread::Step(time_t now) {
    if (now != mLastSecond) {
        mLastSecond = now;
        if (!mMute) {
            CAutoLock lock(&mLock);
            if (mPriorityRequestId && mPriorityRequestId != mCurrentId) {
                mCurrentId = mPriorityRequestId;
                PrepareSound();
            } else if (mNormalRequestId && mNormalRequestId != mCurrentId && !is_ecall_prompt(mCurrentId)) {
                mCurrentId = mNormalRequestId;
                PrepareSound();
            }
            // Both slots are emptied even if one was passed over: with 15 playing, a request for
            // 16 is lost and not played afterwards.
            mPriorityRequestId = 0;
            mNormalRequestId = 0;
        }
    }
    WatchDevice();
    if (!Output()) usleep(10000);
    usleep(10000);
}

// ---- module functions -----------------------------------------------------------------------

int sound_thread_destroy() {
    // The pointer is taken out first, so new play calls find null; then the thread is ended, and
    // only after that is its object deleted.
    CSoundThread* t = gSoundThread.exchange(nullptr);
    if (!t) return 0;
    t->Terminate();
    delete t;
    return 0;
}

// Ends a thread that already exists before starting the new one, which frees the device for it.
// During termination nothing is started and the result is 0.
int sound_thread_create() {
    LOG_D("%s\n", __func__);
    if (GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE) return 0;
    sound_thread_destroy();
    CSoundThread* t;
    if (model_check_pavon())
        t = new CPavonSoundThread();
    else if (model_check_mw4200t())
        t = new CVelmorSoundThread();
    else
        t = new CSoundThread();
    // Published before the thread runs; requests that come before its table is loaded are refused
    // by Play.
    gSoundThread.store(t);
    return t->Execute("dr:sound");
}

// SOUND_ID_MAX itself is a valid id. The result of Play is not passed on, so a suppressed or
// unknown sound shows only in the log.
void sound_play_soundID(int id) {
    // Negative ids are refused as well: they would index outside the sound table.
    if (id < 0 || id > SOUND_ID_MAX) {
        LOG_D("wrong soundID(%d), skip\n", id);
        return;
    }
    LOG_D("soundID(%d) play\n", id);
    if (CSoundThread* t = gSoundThread.load()) t->Play(id);
}

// Several events share a prompt, for example 26 and 30 both give 21. Events 24 and 28 give 23 and
// 15, which take the priority slot in CVelmorSoundThread. 0 means no prompt, and none of the
// tables has a row for it.
int sound_event_to_sound(int id) {
    switch (id) {
        case 8:
        case 9:
            return 3;
        case 20:
        case 34:
            return 18;
        case 21:
            return 16;
        case 22:
            return 17;
        case 23:
            return 19;
        case 24:
            return 23;
        case 26:
        case 30:
            return 21;
        case 28:
            return 15;
        case 33:
            return 20;
        default:
            return 0;
    }
}

// Returns 1 when the event may sound. An unknown event passes with 1, but sound_event_to_sound
// gives it 0 and Play then refuses it.
int kv_event_buzzer_check(int id) {
    const User_Config& u = SYS.usr_cfg;
    int on;
    const char* name;
    switch (id) {
        case 8:
            on = u.alarm_in[0].buzzer_on == 1;
            name = "EVENT_ID_AI_CH0";
            break;
        case 9:
            on = u.alarm_in[1].buzzer_on == 1;
            name = "EVENT_ID_AI_CH1";
            break;
        case 20:
        case 21:
        case 22:
        case 23:
        case 34:
            name = "EVENT_ID_GSNR_GROUP";
            // The off-time silences this whole group whatever the setting says; event 24 has its
            // own case and is not affected.
            if (GetGlobalStatus()->GetGSNR_Buzzer_off_state()) {
                LOG_D("GSNR BUZZER_OFF_TIME STATE\n");
                on = 0;
            } else {
                on = u.gsensor_event.buzzer_on == 1;
            }
            break;
        case 24:
            // On this model the prompt sounds regardless of the buzzer setting; case 28 follows
            // the same rule.
            on = model_check_mw4200t() || u.gsensor_event.buzzer_on == 1;
            name = "EVENT_ID_GS_ECALL";
            break;
        case 26:
            on = u.speed_gps1.buzzer_on == 1;
            name = "EVENT_ID_SP_GPS1";
            break;
        case 28:
            on = model_check_mw4200t() || u.rec_button.buzzer_on == 1;
            name = "EVENT_ID_PANIC_BTN";
            break;
        case 30:
            on = u.speed_gps2.buzzer_on == 1;
            name = "EVENT_ID_SP_GPS2";
            break;
        case 33:
            on = u.cont_drv.buzzer_on == 1;
            name = "EVENT_ID_CONT_DRV";
            break;
        default:
            LOG_D("UNKNOWN TYPE(%d)!!!, buzzer On\n", id);
            return 1;
    }
    LOG_D("%s buzzer %s\n", name, on ? "On" : "Off");
    return on ? 1 : 0;
}

// Settings first, then the mapping: a switched-off event never reaches Play, so it cannot displace
// a request that is waiting.
void sound_play_eventID(int id) {
    if (kv_event_buzzer_check(id) != 1) {
        LOG_I("event ID(%d) buzzer check false!!\n", id);
        return;
    }
    int sound = sound_event_to_sound(id);
    LOG_D("soundID(%d) play\n", sound);
    if (CSoundThread* t = gSoundThread.load()) t->Play(sound);
}
