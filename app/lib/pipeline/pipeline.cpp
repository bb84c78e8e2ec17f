/*
 * Gives callers plain C functions for driving a pipeline: each one passes its arguments to the
 * virtual method of the same name and returns that method's result unchanged. Nothing is checked
 * or locked here, and a pointer must not be used again after IPipeLine_Destroy.
 */
#include "pipeline.h"

extern "C" {
int IPipeLine_Play(IPipeLine* p) {
    return p->Play();
}
int IPipeLine_Stop(IPipeLine* p) {
    return p->Stop();
}
int IPipeLine_Prepare(IPipeLine* p) {
    return p->Prepare();
}
int IPipeLine_CleanUp(IPipeLine* p) {
    return p->CleanUp();
}
int IPipeLine_SetResolution(IPipeLine* p, int width, int height) {
    return p->SetResolution(width, height);
}
int IPipeLine_SetFps(IPipeLine* p, int fps) {
    return p->SetFps(fps);
}
int IPipeLine_SetQuality(IPipeLine* p, int quality) {
    return p->SetQuality(quality);
}
int IPipeLine_SetBitrate(IPipeLine* p, int bitrate) {
    return p->SetBitrate(bitrate);
}
int IPipeLine_SetAudioVolume(IPipeLine* p, int volume) {
    return p->SetAudioVolume(volume);
}
int IPipeLine_SetCallBack(IPipeLine* p, PipeLineCallback callback, void* user) {
    return p->SetCallBack(callback, user);
}
int IPipeLine_Destroy(IPipeLine* p) {
    return p->Destroy();
}
}
