// Test side of the codec-chip stand-in: what the runtime and the encoders were given, failure
// and stall injection, and the contiguous-memory arena.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "codec_engine.h"

// ---- contiguous memory ----------------------------------------------------------------------
// Fake physical addresses start here.
constexpr unsigned long SIM_CMEM_PHYS_BASE = 0x82000000ul;
// Bytes the arena may hand out (default 128 MiB); blocks already given stay valid.
void sim_cmem_set_capacity(size_t bytes);
size_t sim_cmem_capacity();
// Bytes held by blocks now.
size_t sim_cmem_used();
// Host address of a fake physical address inside a block; nullptr when none.
void* sim_cmem_virt(unsigned long phys);
// Test side: called by an allocation once it has zeroed its block, before the block is given
// (nullptr: nothing).
void sim_cmem_set_zero_hook(void (*hook)());

// ---- runtime ------------------------------------------------------------------------------
struct sim_codec_runtime {
    int gt_init_count;
    std::string trace_mask;      // every mask applied, joined with ';'
    std::string dsp_trace_mask;  // the last codec-processor mask
    int dsp_trace_collect;
    int arg_checking;
    std::vector<std::string> modules;  // modules started since the last reset, in order
    int exit_count;
    int engines_open;
};
sim_codec_runtime sim_codec_runtime_state();

// ---- what the encoders received ---------------------------------------------------------------
// The creation record of the last video encoder made and the last dynamic record it was given
// with XDM_SETPARAMS; -1 when none was made since the last reset.
int sim_codec_last_video(VIDENC1_Params* create, VIDENC1_DynamicParams* dynamic);
int sim_codec_last_image(IMGENC1_Params* create, IMGENC1_DynamicParams* dynamic);
// Size field of the last status record given to a control call.
int sim_codec_last_status_size();
// Encoder instances alive now (video + image).
int sim_codec_instances();
// libx264 contexts the video encoders opened since the last reset.
int sim_codec_video_opens();
// Sees each picture a video encoder reads, as the encoder reads it (null: none).
typedef void (*sim_codec_video_probe)(const uint8_t* luma, const uint8_t* chroma, int width, int height,
                                      int pitch);
void sim_codec_set_video_probe(sim_codec_video_probe probe);

// ---- failure injection --------------------------------------------------------------------------
enum sim_codec_call {
    SIM_CODEC_ENGINE_OPEN,
    SIM_CODEC_CREATE,
    SIM_CODEC_CONTROL,
    SIM_CODEC_PROCESS,
};
// The next `count` calls of that kind (for an algorithm name, or any when nullptr) fail.
void sim_codec_fail(sim_codec_call call, const char* alg, int count);
// The next call of that kind blocks, inside the codec, until sim_codec_release().
void sim_codec_stall(sim_codec_call call, const char* alg);
// Waits until a call is held by a stall; 0, or -1 after `timeout_ms`.
int sim_codec_wait_stalled(int timeout_ms);
void sim_codec_release();
// The next `count` successful encodes of that algorithm ("h264enc" or "jpegenc") report
// `bytes` generated: 0 gives an empty output; more than the encoder made pads its output with
// zero bytes (within the output buffer given).
void sim_codec_force_size(const char* alg, int bytes, int count);

// Clears injections and records, and sets the arena back to its default capacity.
void sim_codec_reset();
