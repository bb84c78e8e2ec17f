// TODO(build-order): the Initialize call and the server commands in the least form the thread
// core needs: Initialize with the network configuration, the command kept and dropped.
#include <stdlib.h>
#include <string.h>

#include "dr_log.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "zlx4_calls.h"
#include "zlx4_thread.h"

using namespace zlx4;

// ---- Initialize and server commands ---------------------------------------------------------------

// TODO(build-order): the recorder info, the offline start time and the card drive list, the
// filters of the lists.
int CZlx4Thread::Initialize() {
    InitializeRequest req;
    InitializeResponse resp;
    InitializeRequest_initialize(&req);
    InitializeResponse_initialize(&resp);
    CommonFill(&req.common);
    req.info.model = ZLX_MODEL;
    req.info.fw_version = strdup(mFwVersion);
    req.info.camera_mask = static_cast<short>(mCameraMask);
    req.das_key = strdup(mDasKey);
    Report(IPC_LOG_NETWORK_ACTIVE);
    const int status = RemoteInitialize(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
    const int r = JudgeStatus(status, nullptr);
    if (status == 200) {
        const ZLX_NETCONFIG& n = resp.netconfig;
        const int live = (n.live_track_interval >= 1 && n.live_track_interval <= 3599) ? n.live_track_interval : 60;
        const int drv = (n.drv_interval >= 60 && n.drv_interval <= 3600) ? n.drv_interval : 300;
        SaveCommand(&resp.command);
        CheckConfig(live, drv, n.network_timeout, n.retry_count, n.health_interval, n.health_retry_interval);
    }
    if (r == 0) {
        if (mUploadEvent || status == 202) ListWork(".event", &mEventList);
        mStateTime = Now();
        mState = (mUploadDrv || mUploadEvent) ? UPLOADER_OFFLINE_DRIVE_DATA : UPLOADER_IDLE;
        mListIndex = 0;
        LOG_I("offline mode\n");
    }
    InitializeRequest_destroy(&req);
    InitializeResponse_destroy(&resp);
    return r;
}

int CZlx4Thread::SaveCommand(ZLX_SERVERCOMMAND* command) {
    if (!command || command->cmd == 0) return 0;
    if (mCmd.cmd) {
        LOG_E("server cmd(%d) already saved\n", mCmd.cmd);
    } else {
        LOG_I("New Server Command %s[%d]\n", SERVER_COMMAND_name(command->cmd), command->cmd);
        mCmd.cmd = command->cmd;
        mCmd.seq = command->seq;
        mCmd.data = command->data;
        mCmd.arg = command->arg;
        mCmd.arg_len = command->arg_len;
        command->arg = nullptr;
        command->arg_len = 0;
    }
    command->cmd = 0;
    return 0;
}

// TODO(build-order): the command table; the command is taken and dropped.
int CZlx4Thread::RunCommand() {
    if (!mCmd.cmd) {
        LOG_E("No server command\n");
        return 0;
    }
    LOG_I("Server cmd %d , seq=%d, data=%08x, arg %p, arg_len = %d\n", mCmd.cmd, mCmd.seq, mCmd.data,
          static_cast<void*>(mCmd.arg), mCmd.arg_len);
    free(mCmd.arg);
    mCmd = zlx4_cmd_t();
    return 0;
}

// ---- partial recording uploads --------------------------------------------------------------------

// TODO(build-order): the 2 MiB units of a partial recording upload; refused until built.
int CZlx4Thread::OnTransferPartialMdt(int id, long long offset, int index, int last, char* data, int length) {
    (void)id;
    (void)offset;
    (void)index;
    (void)last;
    (void)data;
    (void)length;
    return -1;
}
