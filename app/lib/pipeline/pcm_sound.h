// One ALSA PCM stream (playback or capture) of the board's sound codec, with the mixer
// settings that go with it: capture gain for the microphone, speaker and line-out switches for
// the prompts. Samples are signed 16-bit little-endian, interleaved.
#pragma once

#include <alsa/asoundlib.h>

enum { INPUT_GAIN_OFF = 0, INPUT_GAIN_ON = 1, INPUT_GAIN_AUTO = 2 };

class CSound {
public:
    CSound();
    // Not virtual: the owner knows the class it made.
    ~CSound();
    CSound(const CSound&) = delete;
    CSound& operator=(const CSound&) = delete;

    // stream: SND_PCM_STREAM_PLAYBACK (0) or SND_PCM_STREAM_CAPTURE (1). 0 or -1.
    int Open(const char* name, int stream, unsigned rate, unsigned long periodFrames, int channels);
    int Close();
    // Capture: the frames read (negative ALSA error), or -1.
    int Read(short* buf, unsigned bytes);
    // Playback: 0 when every frame was written, else -1.
    int Write(short* buf, unsigned bytes);
    int Prepare();
    int Drop();
    // The PCM state (SND_PCM_STATE_*), or -1 when not open.
    int GetState();
    int SetInputGain(int mode, int volume, int unused);
    virtual int SetSpeakerVolume(int on, int volume, int unused);
    virtual int SetLineOutVolume(int on, int volume, int unused);
    static const char* print_pcm_state(int state);

    int OpenCount() const { return mOpenCount; }

protected:
    char mName[256];
    int mStream = SND_PCM_STREAM_PLAYBACK;
    unsigned mRate = 0;
    unsigned long mPeriodFrames = 0;
    snd_pcm_t* mHandle = nullptr;
    int mChannels = 1;
    int mOpenCount = 0;
    int mVolume = 0;
    int mAudioGain = INPUT_GAIN_OFF;
};

// The board's codec: its speaker and line-out switches and the DAC volume.
class CPavonSound final : public CSound {
public:
    int SetSpeakerVolume(int on, int volume, int unused) override;
    int SetLineOutVolume(int on, int volume, int unused) override;
};
