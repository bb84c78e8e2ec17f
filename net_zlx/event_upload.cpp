// Uploads of event data from the event work files.
#include "dr_log.h"
#include "zlx_uploader.h"

// TODO(build-order): the event-data chain and pictures read from the file. Here an empty event
// record, so the server sees one upload per file.
int CPelinorThread::UploadEventData(char* path) {
    (void)path;
    UploadEventDataRequest req;
    UploadEventDataRequest_initialize(&req);
    FillCommon(&req.common);
    UploadEventDataResponse resp;
    BeforeCall();
    const int status =
        RemoteUploadEventData(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    UploadEventDataRequest_destroy(&req);
    return JudgeStatus(status);
}
