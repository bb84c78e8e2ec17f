/*
 * Allocates reference-counted buffers whose header and payload share one malloc block, and tracks
 * the live count and payload bytes in global atomics. The allocating functions all go through
 * alloc_checked, which refuses new buffers once the bytes held reach a budget. A buffer starts
 * with one reference; gst_buffer_ref adds one, and the gst_buffer_unref that drops the last
 * returns the block and takes its size off the totals.
 */
#include "gst_buffer.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "dr_log.h"

namespace {
constexpr long long kMiB = 1048576;
constexpr int kDefaultMb = 35;

std::atomic<long long> g_budget{kDefaultMb * kMiB};
// The budget in MB, kept only for the refusal message; the check itself uses g_budget.
std::atomic<int> g_budget_mb{kDefaultMb};
std::atomic<int> g_alloc_count{0};
std::atomic<long long> g_alloc_size{0};

// Joins the pieces in order into one new buffer, or returns nullptr with nothing counted. A
// zero-length piece adds nothing, and a piece with null data becomes that many zero bytes.
GstBuffer* alloc_checked(const gst_piece_t* pieces, int count, long long budget, int budget_mb) {
    long long total = 0;
    for (int i = 0; i < count; i++) {
        if (pieces[i].length < 0) {
            LOG_E("GstBuffer bad piece length %d\n", pieces[i].length);
            return nullptr;
        }
        total += pieces[i].length;
        // Stopping early is enough: a total above INT_MAX makes gst_buffer_block_size return -1,
        // so the request is refused below.
        if (total > INT_MAX) break;
    }
    long long block_size = gst_buffer_block_size(total);
    if (block_size < 0) {
        LOG_E("GstBuffer bad size %lld\n", total);
        return nullptr;
    }
    long long held = g_alloc_size.load();
    // Only the bytes already held are compared, so one allocation may pass the budget.
    if (held >= budget) {
        LOG_E("GstBuffer alloc size over, alloc_count=%d, alloc_size(%d MB), limit= %d MB\n",
              g_alloc_count.load(), (int)(held / kMiB), budget_mb);
        return nullptr;
    }
    void* block = malloc((size_t)block_size);
    if (!block) {
        LOG_E("gmalloc fail\n");
        return nullptr;
    }
    g_alloc_count.fetch_add(1);
    // Counts payload only, without header or padding; unref subtracts buffer->size, so size must
    // not change while the buffer lives.
    g_alloc_size.fetch_add(total);
    GstBuffer* b = static_cast<GstBuffer*>(block);
    // Clears just the header, which sits at the start of the block; the payload is filled piece by
    // piece below.
    memset(b, 0, sizeof *b);
    b->data = static_cast<unsigned char*>(block) + GST_BUFFER_HEADER_SIZE;
    b->size = (int)total;
    b->ref_count = 1;
    b->block = block;
    b->block_size = (int)block_size;
    unsigned char* out = b->data;
    for (int i = 0; i < count; i++) {
        if (pieces[i].length == 0) continue;
        if (pieces[i].data)
            memcpy(out, pieces[i].data, (size_t)pieces[i].length);
        else
            memset(out, 0, (size_t)pieces[i].length);
        out += pieces[i].length;
    }
    return b;
}
}  // namespace

long long gst_buffer_block_size(long long size) {
    if (size < 0) return -1;
    // Rounds header plus payload up to a multiple of 64: a sum of 64 stays 64, 65 becomes 128. The
    // sum is done in long long, so a size near INT_MAX cannot wrap before the range check.
    long long block = (size + GST_BUFFER_HEADER_SIZE + 63) & ~63LL;
    return block > INT_MAX ? -1 : block;
}

void gst_init(int mb) {
    // A budget of 0 makes the piece and pointer allocators refuse every request, since the held
    // bytes are never below it. Buffers already held are unaffected by a new budget.
    if (mb < 0) mb = 0;
    long long budget = (long long)mb * kMiB;
    g_budget_mb.store(mb);
    g_budget.store(budget);
    // Only the logged figure is capped: 2048 MB is 2147483648 bytes, one above INT_MAX, yet is
    // stored in full.
    LOG_I("gst init g_alloc_max_size(%d byte)\n", budget > INT_MAX ? INT_MAX : (int)budget);
}

// Reports what is still held; it frees nothing and resets no counter.
void gst_uninit() {
    LOG_I("gst uninit gst_buffer_usage(%3.1f%%) %d ea %d byte remain\n", gst_buffer_usage(),
          g_alloc_count.load(), gst_buffer_size());
}

GstBuffer* gst_buffer_new_and_alloc_ptr2(const gst_piece_t* pieces, int count) {
    if (count < 0 || (count > 0 && !pieces)) {
        LOG_E("GstBuffer bad piece list %d\n", count);
        return nullptr;
    }
    return alloc_checked(pieces, count, g_budget.load(), g_budget_mb.load());
}

GstBuffer* gst_buffer_new_and_alloc_ptr(int length, const void* data) {
    gst_piece_t piece = {data, length};
    return gst_buffer_new_and_alloc_ptr2(&piece, 1);
}

GstBuffer* gst_buffer_new_and_alloc(int size) {
    gst_piece_t piece = {nullptr, size};
    // Checked against the fixed 35 MB rather than the gst_init budget, though the bytes join the
    // same total. The null data pointer gives a zeroed payload.
    GstBuffer* b = alloc_checked(&piece, 1, kDefaultMb * kMiB, kDefaultMb);
    return b;
}

int gst_buffer_ref(GstBuffer* buffer) {
    if (!buffer) {
        LOG_E("wrong ref count %d\n", 0);
        return 0;
    }
    int n = __atomic_add_fetch(&buffer->ref_count, 1, __ATOMIC_ACQ_REL);
    if (n <= 1) LOG_E("wrong ref count %d\n", n);
    return n;
}

int gst_buffer_unref(GstBuffer* buffer) {
    if (!buffer) {
        LOG_E("request double free or corruption %p, malloc_data %p, ref %d\n", (void*)buffer, nullptr, -1);
        return -1;
    }
    // Acquire-release ordering lets the thread that reaches zero see the other holders' writes
    // before it frees the block.
    int n = __atomic_sub_fetch(&buffer->ref_count, 1, __ATOMIC_ACQ_REL);
    if (n > 0) return n;
    if (n < 0) {
        LOG_E("invalid ref %d\n", n);
        return n;
    }
    if (!buffer->block) {
        LOG_E("request double free or corruption %p, malloc_data %p, ref %d\n", (void*)buffer, buffer->block,
              n);
        return n;
    }
    if (buffer->block_size == GST_BUFFER_HEADER_SIZE) {
        // Header-only block: the payload was allocated on its own.
        if (buffer->data)
            free(buffer->data);
        else
            LOG_E("enc data dup free %x byte\n", (unsigned)buffer->size);
    } else if (buffer->data != static_cast<unsigned char*>(buffer->block) + GST_BUFFER_HEADER_SIZE) {
        LOG_E("gst buffer broken %p, %p, %p)\n", (void*)buffer, buffer->block, (void*)buffer->data);
    }
    g_alloc_count.fetch_sub(1);
    g_alloc_size.fetch_sub(buffer->size);
    // The header lies inside the block, so the pointer is saved first and buffer must not be
    // touched after the free.
    void* block = buffer->block;
    buffer->block = nullptr;
    buffer->data = nullptr;
    free(block);
    return 0;
}

double gst_buffer_usage() {
    long long budget = g_budget.load();
    // Avoids dividing by zero and reports a zero budget as full. Otherwise the result can exceed
    // 100, as one allocation may pass the budget.
    if (budget <= 0) return 100.0;
    return (double)g_alloc_size.load() * 100.0 / (double)budget;
}

int gst_buffer_size() {
    long long held = g_alloc_size.load();
    return held > INT_MAX ? INT_MAX : (int)held;
}

int gst_buffer_alloc_count() {
    return g_alloc_count.load();
}
long long gst_buffer_budget() {
    return g_budget.load();
}

int gst_buffer_cache() {
    return 0;
}
int gst_buffer_count() {
    return 0;
}
int gst_buffer_margin(int) { return 0; }

int gst_buffer_margin(const void*) {
    return 0;
}
