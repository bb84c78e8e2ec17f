/*
 * Makes repeatable NV12 pictures to feed the encoders and reads encoded output back through
 * libavcodec. The H.264 and JPEG entry points share one decode routine, which keeps only the size
 * and key flag of each frame. A decoder error yields no frames at all, never a partial list. The
 * IDR check works on the raw bytes without a decoder.
 */
#include "codec_test_helper.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <random>

std::vector<uint8_t> nv12_picture(int width, int height, int frame, bool noise) {
    // Rounds up, so an odd height of 5 gets 3 chroma rows.
    int chroma_rows = (height + 1) / 2;
    std::vector<uint8_t> p((size_t)width * (height + chroma_rows));
    if (noise) {
        // Seeded by the frame number, so a given frame has the same noise on each run.
        std::mt19937 rng(frame * 7919 + 1);
        for (auto& b : p) b = (uint8_t)rng();
        return p;
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int v = (x + y + frame * 4) & 0xFF;
            // The bar is 16 pixels wide and wraps: at width 64, frame 5 lights column 1, x 16 to
            // 31. The width must be at least 16, or the divisor is zero.
            if (x / 16 == frame % (width / 16)) v = 235;
            p[(size_t)y * width + x] = (uint8_t)v;
        }
    uint8_t* c = p.data() + (size_t)width * height;
    for (int y = 0; y < chroma_rows; ++y)
        for (int x = 0; x < width; x += 2) {
            c[(size_t)y * width + x] = (uint8_t)(128 + (x & 63) - 32);
            c[(size_t)y * width + x + 1] = (uint8_t)(128 + (y & 63) - 32);
        }
    return p;
}

namespace {

std::vector<DecodedFrame> decode(AVCodecID id, const std::vector<std::vector<uint8_t>>& units) {
    std::vector<DecodedFrame> out;
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return out;
    c->thread_count = 1;
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    bool ok = avcodec_open2(c, codec, nullptr) == 0;
    auto drain = [&]() {
        while (ok) {
            int rc = avcodec_receive_frame(c, f);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) {
                ok = false;
                break;
            }
            out.push_back(DecodedFrame{f->width, f->height, f->key_frame != 0});
            av_frame_unref(f);
        }
    };
    for (const auto& u : units) {
        if (!ok) break;
        // The packet allocates the padding libavcodec needs behind the data.
        if (av_new_packet(pkt, (int)u.size()) < 0) {
            ok = false;
            break;
        }
        std::copy(u.begin(), u.end(), pkt->data);
        if (avcodec_send_packet(c, pkt) < 0) ok = false;
        av_packet_unref(pkt);
        drain();
    }
    if (ok) {
        // A null packet flushes frames the decoder still holds back.
        avcodec_send_packet(c, nullptr);
        drain();
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    if (!ok) out.clear();
    return out;
}

}  // namespace

std::vector<DecodedFrame> decode_h264(const std::vector<std::vector<uint8_t>>& units) {
    return decode(AV_CODEC_ID_H264, units);
}

DecodedFrame decode_jpeg(const uint8_t* data, int size) {
    std::vector<std::vector<uint8_t>> one{std::vector<uint8_t>(data, data + size)};
    auto frames = decode(AV_CODEC_ID_MJPEG, one);
    return frames.size() == 1 ? frames[0] : DecodedFrame{};
}

bool has_idr_nal(const std::vector<uint8_t>& u) {
    // A four-byte start code matches too, from its second zero. A header of 0x65 gives type 5.
    for (size_t i = 0; i + 3 < u.size(); ++i)
        if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1 && (u[i + 3] & 0x1F) == 5) return true;
    return false;
}
