// The uploads server commands ask for: system and error logs, the settings file, a recording
// window (whole, or streamed in units) and preview pictures. What is sent is chosen by the
// contents functions of zlx4_mdt_upload.h; here the calls are made and counted.
#include <string.h>

#include "dr_log.h"
#include "ipc_msg.h"
#include "zlx4_calls.h"
#include "zlx4_mdt_upload.h"
#include "zlx4_thread.h"

using namespace zlx4;

namespace {

// Sends the units of a streamed recording upload through the uploader's handle and accounting.
class CMdt2Sender : public IMdt2UnitSender {
public:
    // The thread is borrowed, not owned; the sender lives on the stack of OnTransferPartialMdt for
    // a single unit.
    explicit CMdt2Sender(CZlx4Thread* up) : m_up(up) {}
    int SendMdt2Unit(UploadMdt2Request& req) override { return m_up->SendMdt2Unit(req); }

private:
    CZlx4Thread* m_up;
};

}  // namespace

// Both records are initialised before anything is filled, so that the destroy functions handed to
// Exchange find defined fields even where a log gave no bytes. Nothing is released here; that is
// left to Exchange.
int CZlx4Thread::UploadLog(int seq) {
    UploadSystemLogRequest req;
    UploadSystemLogResponse resp;
    UploadSystemLogRequest_initialize(&req);
    UploadSystemLogResponse_initialize(&resp);
    CommonFill(&req.common);
    FillUploadSystemLog(&req, seq);
    return Exchange(RemoteUploadSystemLog, &req, &resp, UploadSystemLogRequest_destroy,
                    UploadSystemLogResponse_destroy, mNetworkTimeout);
}

int CZlx4Thread::UploadSetting(int seq) {
    UploadSettingFileRequest req;
    UploadSettingFileResponse resp;
    UploadSettingFileRequest_initialize(&req);
    UploadSettingFileResponse_initialize(&resp);
    CommonFill(&req.common);
    FillUploadSettingFile(&req, seq);
    return Exchange(RemoteUploadSettingFile, &req, &resp, UploadSettingFileRequest_destroy,
                    UploadSettingFileResponse_destroy, mNetworkTimeout);
}

// The whole window is gathered in memory and goes out in one call, unlike UploadMdt2. The timeout
// therefore comes from MdtTimeout, which weighs the storage and server values, and not from
// mNetworkTimeout alone.
int CZlx4Thread::UploadMdt(int seq, int folder, long from, long to) {
    UploadMdtRequest req;
    UploadMdtResponse resp;
    UploadMdtRequest_initialize(&req);
    UploadMdtResponse_initialize(&resp);
    CommonFill(&req.common);
    FillUploadMdt(&req, seq, folder, from, to);
    const int timeout = MdtTimeout(mTimeoutMdt, mNetworkTimeout);
    LOG_I("UploadMtd : UserTimeOut %d Sec (Server %d Sec, Storage %d Sec)\n", timeout, mNetworkTimeout, mTimeoutMdt);
    return Exchange(RemoteUploadMdt, &req, &resp, UploadMdtRequest_destroy, UploadMdtResponse_destroy,
                    timeout);
}

// Passing this makes the thread the receiver of the units: the recording reader calls back
// OnTransferPartialMdt, which goes through TransferPartialMdt and CMdt2Sender to SendMdt2Unit.
int CZlx4Thread::UploadMdt2(int seq, int folder, long from, long to, int video_mask, int audio_mask) {
    return UploadMdt2Units(seq, folder, from, to, video_mask, audio_mask, this);
}

// The address of mIgnitionOff is passed, not its value, so the flag is read afresh for each unit
// and an ignition off stops a stream under way.
int CZlx4Thread::OnTransferPartialMdt(int id, long long offset, int index, int last, char* data, int length) {
    CMdt2Sender sender(this);
    return TransferPartialMdt(id, offset, index, last, data, length, &mIgnitionOff, &sender);
}

// The call is made without Exchange because the request belongs to TransferPartialMdt, which still
// has to detach the borrowed data from it. Just the response is destroyed here.
int CZlx4Thread::SendMdt2Unit(UploadMdt2Request& req) {
    UploadMdt2Response resp;
    UploadMdt2Response_initialize(&resp);
    CommonFill(&req.common);
    Report(IPC_LOG_NETWORK_ACTIVE);
    const int timeout = MdtTimeout(mTimeoutMdt, mNetworkTimeout);
    LOG_I("%s : UserTimeOut %d Sec (Server %d Sec, Storage %d Sec)\n", "OnTransferPartialMdt", timeout,
          mNetworkTimeout, mTimeoutMdt);
    const int status = RemoteUploadMdt2(mCurl, mUrl, &req, &resp, timeout, &mCommCancel, ZLX4_COMPRESS_NONE);
    // This is read before JudgeStatus gets a pointer to the same command, so the verdict rests on
    // what the server sent.
    const bool with_command = resp.command.cmd != 0;
    int verdict = MDT2_UNIT_REFUSED;
    // A command counts only in an accepted answer: if JudgeStatus returns nonzero, the verdict
    // stays MDT2_UNIT_REFUSED even with cmd set.
    if (JudgeStatus(status, &resp.command) == 0) verdict = with_command ? MDT2_UNIT_NEW_COMMAND : MDT2_UNIT_ACCEPTED;
    UploadMdt2Response_destroy(&resp);
    return verdict;
}

// The picture blocks that FillSendGotoVideo puts into the request belong to it from then on, and
// the request's destroy function goes to Exchange with it.
int CZlx4Thread::UploadGotoVideo(int seq, long time, int window, int video_mask, int reserved) {
    LOG_T("todo %d, %lx, %d, %x, %d\n", seq, time, window, video_mask, reserved);
    SendGotoVideoRequest req;
    SendGotoVideoResponse resp;
    SendGotoVideoRequest_initialize(&req);
    SendGotoVideoResponse_initialize(&resp);
    CommonFill(&req.common);
    FillSendGotoVideo(&req, seq, time, window, video_mask, reserved);
    return Exchange(RemoteSendGotoVideo, &req, &resp, SendGotoVideoRequest_destroy,
                    SendGotoVideoResponse_destroy, mNetworkTimeout);
}
