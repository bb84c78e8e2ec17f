// Every media source of the recorder is a pipeline behind one small interface: the H.264 video
// pipeline of a camera, the JPEG picture stream hanging on a video pipeline, and the audio
// pipeline. The encoder glue knows only this interface, the factories and the plain wrappers.
#pragma once

#include <stdint.h>
#include <sys/time.h>

// Called from the pipeline's thread for every encoded frame or block. For video and picture
// streams the description is a kv_enc_frame_info and the data the encoded bytes; for audio the
// description is the audio time record and the data `size` mu-law bytes. Data are valid only
// during the call; the result is not used.
typedef int (*PipeLineCallback)(void* user, void* description, void* data, int size);

// No virtual destructor: a pipeline is released only by Destroy.
class IPipeLine {
public:
    virtual int Play() = 0;
    virtual int Stop() = 0;
    virtual int Prepare() = 0;
    virtual int CleanUp() = 0;
    virtual int SetResolution(int width, int height) = 0;
    virtual int SetFps(int fps) = 0;
    virtual int SetQuality(int quality) = 0;
    virtual int SetBitrate(int bitrate) = 0;
    virtual int SetAudioVolume(int volume) = 0;
    virtual int SetCallBack(PipeLineCallback callback, void* user) = 0;
    virtual int Destroy() = 0;

protected:
    IPipeLine() = default;
    ~IPipeLine() = default;
};

// A secondary stream fed by a video pipeline with each captured frame, on the pipeline's thread.
class ISubStream {
public:
    // The parent's capture started at this source rate.
    virtual int OnSubStreamInit(int sourceFps) = 0;
    // The parent starts playing.
    virtual int OnSubStreamPrepare() = 0;
    // The resizer's NV12 picture of one captured frame, at the size the resizer runs at (which
    // is another camera's picture size when that camera owns the resizer).
    virtual int OnSubStreamNewVideo(unsigned char* image, int width, int height, int stride,
                                    timeval& time) = 0;
    // The parent stops playing: nothing more is encoded until it plays again.
    virtual int OnSubStreamCleanUp() = 0;
    // The picture size the stream wants from the parent's capture.
    virtual int GetWidth() = 0;
    virtual int GetHeight() = 0;
    // The parent's capture is about to stream: make what encoding needs now, so that no frame
    // waits for it once the parent plays. Nothing is made of frames before the parent plays.
    virtual int OnSubStreamOpen() { return 0; }
    // The parent's thread ends: what OnSubStreamOpen made goes (a stop keeps it for the next play).
    virtual int OnSubStreamClose() { return 0; }

protected:
    ISubStream() = default;
    ~ISubStream() = default;
};

// One captured frame.
struct kv_video_frame_info {
    uint32_t sec;  // capture time
    uint32_t usec;
    int32_t frame_no;  // within the capture second, 0 for its first frame
    int32_t total;     // frames since the last reset (the first second not counted)
};

extern "C" {
// A video pipeline on a capture device; the display device may be null or empty (none).
IPipeLine* CreateVideoPipeLine(const char* captureDevice, const char* displayDevice);
// A JPEG picture stream on a pipeline made by CreateVideoPipeLine; it registers itself as that
// pipeline's sub-stream while it is built.
IPipeLine* CreateSubVideoPipeLine(IPipeLine* parent);
// An audio pipeline on a PCM device.
IPipeLine* CreateAudioPipeLine(const char* device);

// Each calls the operation of the same name; the pipeline must not be null.
int IPipeLine_Play(IPipeLine* pipeline);
int IPipeLine_Stop(IPipeLine* pipeline);
int IPipeLine_Prepare(IPipeLine* pipeline);
int IPipeLine_CleanUp(IPipeLine* pipeline);
int IPipeLine_SetResolution(IPipeLine* pipeline, int width, int height);
int IPipeLine_SetFps(IPipeLine* pipeline, int fps);
int IPipeLine_SetQuality(IPipeLine* pipeline, int quality);
int IPipeLine_SetBitrate(IPipeLine* pipeline, int bitrate);
int IPipeLine_SetAudioVolume(IPipeLine* pipeline, int volume);
int IPipeLine_SetCallBack(IPipeLine* pipeline, PipeLineCallback callback, void* user);
int IPipeLine_Destroy(IPipeLine* pipeline);
}
