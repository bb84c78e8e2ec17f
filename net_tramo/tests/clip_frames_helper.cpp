/*
 * Supplies the clip tests with real H.264 input and with independent ways to inspect the files
 * written from it. Frames are encoded with libx264 as a byte stream and can be rewritten with
 * length prefixes or searched for their parameter sets. Finished files are examined by running
 * ffprobe, by decoding through libavcodec, or by reading packets back. Decoding replaces the
 * process-wide libav log callback for its duration, so it must not overlap other work that relies
 * on that callback.
 */
#include "clip_frames_helper.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "mp4_clip_writer.h"

// Returns one byte-stream packet per picture, in input order, with its key flag. Throws when
// libx264 is missing or cannot be opened, so a test fails instead of running on without frames.
std::vector<st_TEST_FRAME> encode_h264_frames(int width, int height, int count, int gop, int fps) {
    std::vector<st_TEST_FRAME> out;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw std::runtime_error("libx264 encoder missing");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->time_base = AVRational{1, fps};
    ctx->framerate = AVRational{fps, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->gop_size = gop;
    // B-frames would make packets leave in another order than the pictures went in, and callers
    // use the position in the result as the frame index.
    ctx->max_b_frames = 0;
    // One thread: libx264 runs uninstrumented and its worker threads confuse ThreadSanitizer.
    ctx->thread_count = 1;
    // Private encoder options take effect only when set before avcodec_open2. Switching scene cuts
    // off keeps key frames at the places gop asks for.
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "profile", "baseline", 0);
    av_opt_set(ctx->priv_data, "x264-params", "scenecut=0", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("libx264 open failed");

    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    AVPacket* pkt = av_packet_alloc();
    // Takes whatever packets are ready and stops when the encoder wants more input or has ended.
    // The bytes are copied before the unref, which releases the packet's buffer.
    auto drain = [&]() {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < count; ++i) {
        // The encoder may still hold a reference to the previous picture's buffer; this gives the
        // frame a buffer of its own before the planes are overwritten.
        av_frame_make_writable(frame);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = (uint8_t)(x * 3 + y + i * 7);
        // The chroma planes of 4:2:0 have half the width and height. Rows are stepped by linesize,
        // which can be larger than the visible width because of alignment.
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x) {
                frame->data[1][y * frame->linesize[1] + x] = (uint8_t)(128 + x - i);
                frame->data[2][y * frame->linesize[2] + x] = (uint8_t)(64 + y + i * 3);
            }
        frame->pts = i;
        frame->pict_type = i % gop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        avcodec_send_frame(ctx, frame);
        drain();
    }
    // A null frame starts the flush. Without it and the drain after it, packets the encoder still
    // holds back would be lost.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// Replaces start codes by four-byte lengths. For example 00 00 00 01 67 42 00 00 01 68 gives the
// units 67 42 and 68, written as 00 00 00 02 67 42 00 00 00 01 68. Bytes before the first start
// code are dropped, and input without one gives an empty result.
std::vector<uint8_t> to_length_prefixed(const std::vector<uint8_t>& bs) {
    // Independent of the writer: units run from after a 00 00 01 to the next 00 00 (00) 01.
    std::vector<std::pair<size_t, size_t>> units;
    size_t n = bs.size();
    size_t start = SIZE_MAX;
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (bs[i] == 0 && bs[i + 1] == 0 && bs[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                if (end > start && bs[end - 1] == 0) --end;  // zero byte of a 4-byte code
                units.push_back({start, end});
            }
            start = i + 3;
            // Together with the loop's own increment this continues at the first byte after the
            // start code.
            i += 2;
        }
    }
    // The last unit has no start code after it and runs to the end of the input, trailing zeros
    // included.
    if (start != SIZE_MAX) units.push_back({start, n});
    std::vector<uint8_t> out;
    for (auto& u : units) {
        uint32_t len = (uint32_t)(u.second - u.first);
        // Big-endian, as H.264 length prefixes are, in contrast to the little-endian AVI fields
        // around them.
        out.push_back((uint8_t)(len >> 24));
        out.push_back((uint8_t)(len >> 16));
        out.push_back((uint8_t)(len >> 8));
        out.push_back((uint8_t)len);
        out.insert(out.end(), bs.begin() + (long)u.first, bs.begin() + (long)u.second);
    }
    return out;
}

// Takes the first SPS and the first PPS, without start code or length. An output stays empty when
// its unit does not occur.
void find_sps_pps(const std::vector<uint8_t>& bs, std::vector<uint8_t>* sps, std::vector<uint8_t>* pps) {
    std::vector<uint8_t> lp = to_length_prefixed(bs);
    sps->clear();
    pps->clear();
    for (size_t off = 0; off + 4 <= lp.size();) {
        uint32_t len = (uint32_t)lp[off] << 24 | (uint32_t)lp[off + 1] << 16 | (uint32_t)lp[off + 2] << 8 | lp[off + 3];
        const uint8_t* u = &lp[off + 4];
        // The low five bits of the first byte are the unit type: 0x67 gives 7, an SPS, and 0x68
        // gives 8, a PPS.
        if ((u[0] & 0x1F) == 7 && sps->empty()) sps->assign(u, u + len);
        if ((u[0] & 0x1F) == 8 && pps->empty()) pps->assign(u, u + len);
        off += 4 + len;
    }
}

// Adds to the given probe without clearing it, so the caller passes a fresh one. Fields that
// ffprobe leaves out or prints as N/A keep their value. The result is true only when ffprobe ran
// and exited with status 0.
bool ffprobe_file(const std::string& host_path, st_PROBE* probe) {
    std::string cmd = "ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,width,height,duration,nb_read_frames"
                      " -of default=noprint_wrappers=1 '" + host_path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char line[512];
    bool in_video = false, seen_video = false;
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        size_t eq = l.find('=');
        std::string key = eq == std::string::npos ? "" : l.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : l.substr(eq + 1);
        // The codec name opens a stream's group of lines, so it counts the streams and ends the
        // previous one. Names are taken until a video stream has been seen, which leaves the name
        // of the first video stream in place.
        if (key == "codec_name") {
            ++probe->streams;
            in_video = false;
            if (!seen_video) probe->codec = value;
        } else if (key == "codec_type") {
            in_video = value == "video" && !seen_video;
            if (in_video) seen_video = true;
        } else if (key == "duration") {
            if (in_video && value != "N/A") probe->duration = atof(value.c_str());
        } else if (key == "width" || key == "height" || key == "nb_read_frames") {
            if (in_video && value != "N/A") {
                int v = atoi(value.c_str());
                if (key == "width") probe->width = v;
                if (key == "height") probe->height = v;
                if (key == "nb_read_frames") probe->frames = v;
            }
        } else {
            // Standard error is merged into the pipe, so ffprobe's messages end up here along with
            // keys not handled above.
            probe->other += l + "\n";
        }
    }
    return pclose(p) == 0;
}

namespace {
// The log callback receives no pointer of the caller's, hence a global; it is atomic because libav
// may log from several threads.
std::atomic<int> g_error_lines{0};
void count_errors(void* avcl, int level, const char* fmt, va_list vl) {
    // Lower levels are more severe in libav, so this covers errors, fatal messages and panics but
    // not warnings.
    if (level <= AV_LOG_ERROR) {
        ++g_error_lines;
        va_list copy;
        va_copy(copy, vl);
        fprintf(stderr, "decoder error line: ");
        vfprintf(stderr, fmt, copy);
        va_end(copy);
    }
    (void)avcl;
}
}  // namespace

// Returns the number of decoded frames, or -1 when the file cannot be opened or has no video
// stream. The errors add up failed calls, damaged frames and logged error lines, so one fault can
// count more than once; callers compare the sum with 0.
int decode_file(const std::string& host_path, int* errors, std::vector<uint8_t>* extradata) {
    *errors = 0;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, host_path.c_str(), nullptr, nullptr) < 0) return -1;
    int frames = 0;
    int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vs < 0) {
        avformat_close_input(&fmt);
        return -1;
    }
    AVCodecParameters* par = fmt->streams[vs]->codecpar;
    if (extradata) extradata->assign(par->extradata, par->extradata + par->extradata_size);
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, par);
    ctx->thread_count = 1;
    // Error lines of the decoder count as failures; the writer's own callback comes back after.
    g_error_lines = 0;
    av_log_set_callback(count_errors);
    if (avcodec_open2(ctx, codec, nullptr) < 0) ++*errors;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&]() {
        int r;
        while ((r = avcodec_receive_frame(ctx, frame)) == 0) {
            ++frames;
            if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++*errors;
            av_frame_unref(frame);
        }
        // EAGAIN means the decoder wants another packet and EOF that it is fully flushed; both end
        // the loop normally.
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) ++*errors;
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vs) {
            if (avcodec_send_packet(ctx, pkt) < 0) ++*errors;
            receive();
        }
        av_packet_unref(pkt);
    }
    // A null packet makes the decoder hand out the frames it still holds; they belong in the count
    // too.
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_log_set_callback(mp4_log_callback);
    *errors += g_error_lines;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return frames;
}

// Copies the packets of stream 0 only, in file order. A file that cannot be opened gives an empty
// list, the same as one without packets.
std::vector<std::vector<uint8_t>> read_packets(const std::string& host_path) {
    std::vector<std::vector<uint8_t>> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, host_path.c_str(), nullptr, nullptr) < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == 0) out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// Replaces an existing file. With size 0 it leaves an empty file and does not touch data.
void write_host_file(const std::string& host_path, const void* data, size_t size) {
    FILE* f = fopen(host_path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + host_path);
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

// Reads from the start whatever the current position, and leaves the descriptor open with its
// position moved. A descriptor that cannot seek, such as a pipe, gives an empty result.
std::vector<uint8_t> read_fd(int fd) {
    std::vector<uint8_t> out;
    if (lseek(fd, 0, SEEK_SET) != 0) return out;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}
