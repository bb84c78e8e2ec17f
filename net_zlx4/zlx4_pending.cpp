// TODO(build-order): the uploader thread is not built yet. This stand-in keeps what the
// application hands it and answers every call without server traffic, so the program runs,
// binds its work folder and ends in order.
#include <string.h>

#include "dr_log.h"
#include "zlx4_uploader.h"

namespace {

// Of all the arguments passed in, three are kept: the URL pointer, the first recording time and
// the G-value flag. They are plain fields without a lock, and each getter returns the last value
// set, or 0 before that.
class CPendingZlx4Thread : public IZlx4Thread {
public:
    CPendingZlx4Thread() = default;
    // Deletes the object itself, so it must come from new, as CreateZlx4Thread provides, and the
    // caller's pointer is dead afterwards.
    int Free() override {
        delete this;
        return 0;
    }
    int CallEventTrigger() override { return 0; }
    int CallNewDrvTrigger() override { return 0; }
    int CallNewSnapshot() override { return 0; }
    // Keeps the pointer, not a copy, so the caller's text must stay valid until Execute has read
    // it.
    int SetUrl(const char* url) override {
        mUrl = url;
        return 0;
    }
    int NetworkAbort() override { return 0; }
    int SetConfigId(const char*, const char*, const char*, const char*) override { return 0; }
    int Set3gConfig(const char*, const char*, const char*, int, int) override { return 0; }
    int SetWifiConfig(const char*, const char*, const char*) override { return 0; }
    int Set3gAccount(const char*, const char*) override { return 0; }
    int Set3gATWS46(int) override { return 0; }
    int SetNetworkTimeoutMdt(int) override { return 0; }
    // Only the last argument is stored; IsUploadEventWithGvalue gives it back unchanged.
    int SetSystemInfo(int, int, const char*, int, int, int, int, int, int gvalue) override {
        mEventWithGvalue = gvalue;
        return 0;
    }
    int SetLiveTrackType(int) override { return 0; }
    int UpdateCurrent(st_DRV_FRAME_INFO*) override { return 0; }
    int UpdateStatus(int, long long, int) override { return 0; }
    int UpdateVideo(st_FRAME_INFO_V4*, GstBuffer*) override { return 0; }
    // Nothing is sent, so a notice gets -1 here where the triggers answer 0.
    int UploadNotify(event_notify_data&) override { return -1; }
    int SetEngineOnTime(long) override { return 0; }
    int NetActivate(int) override { return 0; }
    int SetFirstMDTTime(long time) override {
        mFirstMdtTime = time;
        return 0;
    }
    long GetFirstMDTTime() override { return mFirstMdtTime; }
    int CallIgnitionOn() override { return 0; }
    int CallIgnitionOff() override { return 0; }
    int CallEventNotify(long, long, int, int, double, double, short, short, short, short) override { return 0; }
    int GetInterval() override { return 0; }
    int IsUploadEventWithGvalue() override { return mEventWithGvalue; }
    int SetBootOn(int) override { return 0; }
    // Starts no thread and returns at once, which leaves Terminate and QuickTerminate nothing to
    // wait for. The log tells only whether a URL was set, not its text.
    int Execute() override {
        LOG_I("Zlx4 url: %s (uploader not built: no server traffic)\n", mUrl ? "set" : "none");
        return 0;
    }
    int Terminate() override { return 0; }
    int QuickTerminate() override { return 0; }
    int IsSupportReduceSDCardUnmountTime() override { return 1; }

private:
    const char* mUrl = nullptr;
    long mFirstMdtTime = 0;
    int mEventWithGvalue = 0;
};

}  // namespace

// The caller owns the result and gives it up through Free; `notify` is not kept, so it gets no
// callbacks.
IZlx4Thread* CreateZlx4Thread(INetAppNotify* notify, int vendor) {
    (void)notify;
    (void)vendor;
    return new CPendingZlx4Thread();
}
