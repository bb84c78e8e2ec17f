// The face of the v4 uploader thread that the application holds: configuration set before the
// thread starts, then the triggers and updates the main thread hands it, and thread control.
// The thread itself does all fleet-server traffic.
#pragma once

#include "drv_packet_format.h"
#include "event_notify_queue.h"
#include "gst_buffer.h"
#include "mdt_format.h"
#include "net_app.h"

class IZlx4Thread {
public:
    virtual ~IZlx4Thread() = default;
    // Destroys the uploader (stopped first by Terminate or QuickTerminate).
    virtual int Free() = 0;
    // Work announced by the application: a finished clip, a drive batch, a snapshot.
    virtual int CallEventTrigger() = 0;
    virtual int CallNewDrvTrigger() = 0;
    virtual int CallNewSnapshot() = 0;
    // Texts handed over here belong to the application and outlive the uploader.
    virtual int SetUrl(const char* url) = 0;
    // Makes the transfer under way give up; safe from any thread.
    virtual int NetworkAbort() = 0;
    virtual int SetConfigId(const char* driver_id, const char* recorder_id, const char* vehicle_id,
                            const char* fw_version) = 0;
    virtual int Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) = 0;
    virtual int SetWifiConfig(const char* ap, const char* auth, const char* password) = 0;
    virtual int Set3gAccount(const char* user, const char* password) = 0;
    virtual int Set3gATWS46(int mode) = 0;
    virtual int SetNetworkTimeoutMdt(int seconds) = 0;
    virtual int SetSystemInfo(int power_type, int camera_mask, const char* das_key, int upload_drv,
                              int upload_tracking, int upload_event, int upload_notify, int drv_rate,
                              int event_with_gvalue) = 0;
    virtual int SetLiveTrackType(int type) = 0;
    // The latest drive record (127 bytes, copied under the uploader's lock).
    virtual int UpdateCurrent(st_DRV_FRAME_INFO* record) = 0;
    virtual int UpdateStatus(int recording, long long card_bits, int video_loss) = 0;
    // A picture for events, snapshots and previews; the uploader takes its own reference.
    virtual int UpdateVideo(st_FRAME_INFO_V4* info, GstBuffer* buffer) = 0;
    // Sends one notice; 0 when the server accepted it.
    virtual int UploadNotify(event_notify_data& notice) = 0;
    virtual int SetEngineOnTime(long time) = 0;
    virtual int NetActivate(int on) = 0;
    virtual int SetFirstMDTTime(long time) = 0;
    virtual long GetFirstMDTTime() = 0;
    virtual int CallIgnitionOn() = 0;
    virtual int CallIgnitionOff() = 0;
    virtual int CallEventNotify(long time, long ms, int type, int gps_status, double latitude, double longitude,
                                short speed, short gx, short gy, short gz) = 0;
    // Seconds between drive batches while the server is reachable, else 0.
    virtual int GetInterval() = 0;
    virtual int IsUploadEventWithGvalue() = 0;
    virtual int SetBootOn(int on) = 0;
    // Starts the thread ("zlx4:uploader") in its stream loop.
    virtual int Execute() = 0;
    virtual int Terminate() = 0;
    // Power-off termination: once only, without the engine-off pass.
    virtual int QuickTerminate() = 0;
    // While held (a clip open, or the power off's clip still to close) the end of a run does not
    // tell the recorder the program is done with the cards; the release tells it when a run
    // ended meanwhile.
    virtual int HoldDone(int hold) = 0;
    // The power off's word: the transfer under way ends and no engine-off pass starts, while the
    // thread stays for the stop (which closes the open clip before it).
    virtual int PowerOffAsked() = 0;
    virtual int IsSupportReduceSDCardUnmountTime() = 0;
};

// The uploader reporting to `notify`, for the firmware edition `vendor`; stopped until Execute.
IZlx4Thread* CreateZlx4Thread(INetAppNotify* notify, int vendor);
