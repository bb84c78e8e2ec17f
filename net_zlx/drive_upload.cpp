// Uploads of drive data: the live drive work files and the card's drive files.
#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "zlx_uploader.h"

// TODO(build-order): the drive-data chain of the protocol (converted records, the feature
// algorithm). Here the file travels as it is, so the server sees which file was sent.
int CPelinorThread::UploadDriveData(const char* path, int last) {
    UploadDrivingDataRequest req;
    UploadDrivingDataRequest_initialize(&req);
    FillCommon(&req.common);
    req.no_data = path ? 0 : 1;
    req.last_file = last;
    req.driving_data.drv_interval = m_drv_interval;
    std::string content;
    if (path && file_read_all(path, &content, 20u << 20) == 0 && !content.empty()) {
        req.driving_data.data_length = static_cast<int>(content.size());
        req.driving_data.data = static_cast<char*>(malloc(content.size()));
        if (req.driving_data.data) memcpy(req.driving_data.data, content.data(), content.size());
        else req.driving_data.data_length = 0;
    }
    UploadDrivingDataResponse resp;
    BeforeCall();
    const int status =
        RemoteUploadDrivingData(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    UploadDrivingDataRequest_destroy(&req);
    return JudgeStatus(status);
}

// TODO(build-order): the card's drive files after the last upload time. Nothing to send here.
int CPelinorThread::UploadOfflineDriveData(const char* path, time_t since) {
    (void)path;
    (void)since;
    return 0;
}
