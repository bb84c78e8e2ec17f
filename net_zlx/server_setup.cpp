// The initialize exchange with the fleet server and the backlog selection.
#include <stdlib.h>

#include "dr_log.h"
#include "zlx_uploader.h"

// TODO(build-order): the whole exchange (settings within their ranges, every server command,
// the last upload times). Here only the request, the outcome, and the event-notification switch
// (command 10), which the notification path needs.
int CPelinorThread::Initialize() {
    GetSetupAndCommandRequest req;
    GetSetupAndCommandRequest_initialize(&req);
    FillCommon(&req.common);
    m_compression = 0;
    m_drive_data_kind = 0;
    m_enhanced_upload = 0;
    m_event_notify = 0;
    m_shutdown_notify = 0;
    GetSetupAndCommandResponse resp;
    GetSetupAndCommandResponse_initialize(&resp);
    BeforeCall();
    const int status = RemoteGetSetupAndCommand(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, 0);
    GetSetupAndCommandRequest_destroy(&req);
    const int r = JudgeStatus(status);
    if (status == 200) {
        for (int i = 0; i < resp.command_count; ++i)
            if (resp.commands[i].code == PELINOR_CMD_EVENT_NOTIFY) m_event_notify = 1;
        PostInitialize();
    }
    GetSetupAndCommandResponse_destroy(&resp);
    if (status == 200 || status == 202) {
        m_state = ZLX_STATE_OFFLINE;
        m_list_index = 0;
        LOG_I("offline mode\n");
    }
    return r;
}

// TODO(build-order): the card's drive files and the limits of the backlog. Here only the event
// list, so the offline state moves on to the event files.
int CPelinorThread::PostInitialize() {
    GlobWork(m_flavour ? ".mdt" : ".event", &m_event_list);
    return 0;
}

int CPelinorThread::CommandComplete(pelinor_cmd_e code) {
    CommandCompleteRequest req;
    CommandCompleteRequest_initialize(&req);
    FillCommon(&req.common);
    req.code = code;
    CommandCompleteResponse resp;
    CommandCompleteResponse_initialize(&resp);
    BeforeCall();
    const int status = RemoteCommandComplete(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, 0);
    CommandCompleteRequest_destroy(&req);
    CommandCompleteResponse_destroy(&resp);
    return JudgeStatus(status);
}

int CPelinorThread::DownloadFirmware(pelinor_firmware* fw) {
    return ::DownloadFirmware(fw, this, m_notify, m_network_timeout, &m_cancel);
}
