#include "mp4_kml_writer.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"

Mp4KmlWriter::Mp4KmlWriter(kml_data* kml) : m_kml(kml), m_mp4(nullptr), m_frames(0) {
    m_mp4_name[0] = 0;
    m_kml_name[0] = 0;
}

Mp4KmlWriter::~Mp4KmlWriter() {
    delete m_mp4;  // closes a clip that was not detached
}

int Mp4KmlWriter::WriteHeader(st_FILE_HEADER*, st_DATA_HEADER*, st_FRAME_INFO_V4* first) {
    if (m_mp4_name[0] || !first) return 0;  // named once, from the first section's first frame
    time_t t = (time_t)first->dwTime;
    struct tm lt;
    localtime_r(&t, &lt);
    const char* vehicle = getenv("VEHICLE_ID");
    if (!vehicle) vehicle = "";
    snprintf(m_mp4_name, sizeof m_mp4_name, "%s_%04d%02d%02d_%02d%02d%02d.mp4", vehicle, lt.tm_year + 1900,
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    snprintf(m_kml_name, sizeof m_kml_name, "%s_%04d%02d%02d_%02d%02d%02d.kml", vehicle, lt.tm_year + 1900,
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    return 0;
}

int Mp4KmlWriter::WriteFrame(st_FRAME_INFO_V4* record, void* data) {
    if (!record || record->byRecordType != MDT_REC_VIDEO || record->byFrameType != MDT_FRAME_H264_KEY ||
        record->byChannel != 0)
        return 0;
    int length = (int)record->dwPayloadLength;
    // The results of the clip's set-up and frames are not checked: a clip that fails stays empty
    // while the track is still built.
    if (!m_mp4) {
        m_mp4 = new CMP4File();
        m_mp4->UpdateExtraData((const char*)data, length);
        m_mp4->Initialize(record->wWidth, record->wHeight, 1);
    }
    m_mp4->AddVideoFrame(data, length, 1);
    if (m_kml) kml_data_append(m_kml, record);
    ++m_frames;
    return 0;
}

FILE* Mp4KmlWriter::Detach() {
    int fd = m_mp4 ? m_mp4->Detach() : -1;
    delete m_mp4;
    m_mp4 = nullptr;
    if (fd >= 0 && lseek(fd, 0, SEEK_SET) != 0) {
        LOG_E("rewind clip errno %d\n", errno);
        close(fd);
        fd = -1;
    }
    // No clip: an empty anonymous stream, so the caller needs no second path.
    if (fd < 0) fd = file_open(MP4_TMP_TEMPLATE);
    if (fd < 0) {
        LOG_E("no stream for the clip (%d)\n", fd);
        return nullptr;
    }
    FILE* stream = bsp_fdopen(fd, "r+b");
    if (!stream) {
        LOG_E("fdopen clip errno %d\n", errno);
        close(fd);
    }
    return stream;
}
