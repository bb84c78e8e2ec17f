// Frame sink of the recording readers that turns a recording's channel-0 key frames into an
// MP4 clip and, frame by frame, into the clip's KML track (the preview reply's attachment).
#pragma once

#include <stdio.h>

#include "file_writer.h"
#include "kml_data.h"
#include "mp4_clip_writer.h"

class Mp4KmlWriter : public FileWriter {
public:
    // `kml` is filled, not owned: the caller closes, prints and destroys it.
    explicit Mp4KmlWriter(kml_data* kml);
    // Finishes and closes a clip that was not detached.
    ~Mp4KmlWriter() override;
    Mp4KmlWriter(const Mp4KmlWriter&) = delete;
    Mp4KmlWriter& operator=(const Mp4KmlWriter&) = delete;

    int WriteHeader(st_FILE_HEADER* fh, st_DATA_HEADER* dh, st_FRAME_INFO_V4* first) override;
    int WriteFrame(st_FRAME_INFO_V4* record, void* data) override;
    int WriteTail() override { return 0; }
    long Tell() override { return m_frames; }
    void Free() override { delete this; }
    const char* GetFileName() override { return m_mp4_name; }
    int IsSkip(st_FRAME_INFO_V4*) override { return 0; }

    // The finished clip as a stream positioned at its start (the caller closes it); an empty
    // stream when no key frame came or the clip could not be finished; null only when not even
    // an empty stream could be made.
    FILE* Detach();
    const char* GetMp4FileName() const { return m_mp4_name; }
    const char* GetKmlFileName() const { return m_kml_name; }

private:
    char m_mp4_name[256];
    char m_kml_name[256];
    kml_data* m_kml;    // not owned
    CMP4File* m_mp4;    // owned, made at the first key frame
    int m_frames;
};
