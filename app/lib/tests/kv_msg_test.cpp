#include "kv_msg.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "sim_kv_msg.h"
#include "temp_root.h"

namespace {
int fill(kv_msgbuf* f, uint32_t src, uint32_t dst, int payload, unsigned char seed) {
    memset(f, 0, sizeof *f);
    f->src = src;
    f->dst = dst;
    f->length = (uint32_t)payload;
    for (int i = 0; i < payload; i++) f->data[i] = (unsigned char)(seed + i);
    return KV_MSG_HEADER_SIZE + payload;
}

bool readable(int fd, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    return bsp_poll(&p, 1, timeout_ms) == 1;
}

class KvMsgTest : public ::testing::Test {
protected:
    TempRoot root;
};

TEST_F(KvMsgTest, InitOpensOnceAndCleanCloses) {
    CKvMsg msg;
    EXPECT_EQ(msg.GetFd(), -1);
    EXPECT_EQ(msg.GetId(), -1);
    ASSERT_EQ(msg.Init(0), 0);
    int fd = msg.GetFd();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(msg.Init(0), 0);
    EXPECT_EQ(msg.Init(1), 0);  // already open: nothing changes
    EXPECT_EQ(msg.GetFd(), fd);
    EXPECT_EQ(msg.GetId(), 0);
    EXPECT_TRUE(root.exists("/dev/kv_msg.0"));
    EXPECT_FALSE(root.exists("/dev/kv_msg.1"));
    EXPECT_EQ(msg.Clean(), 0);
    EXPECT_EQ(msg.GetFd(), -1);
    EXPECT_EQ(msg.GetId(), -1);
    EXPECT_EQ(msg.Clean(), 0);
}

TEST_F(KvMsgTest, FailedBindClosesAndALaterInitTriesAgain) {
    auto holder = std::make_unique<CKvMsg>();
    ASSERT_EQ(holder->Init(0), 0);
    CKvMsg msg;
    {
        CLogCapture log;
        EXPECT_EQ(msg.Init(0), -1);
        EXPECT_TRUE(log.Contains("failed to IOCTL_KV_MSG_SET_ID(0)\n")) << log.Text();
    }
    EXPECT_EQ(msg.GetFd(), -1);
    EXPECT_EQ(msg.GetId(), -1);
    holder.reset();
    EXPECT_EQ(msg.Init(0), 0);
}

TEST_F(KvMsgTest, OpenFailureIsLogged) {
    CKvMsg first;
    ASSERT_EQ(first.Init(5), 0);  // the simulated devices are registered by now
    first.Clean();
    bsp_unregister_device("/dev/kv_msg");
    CKvMsg msg;
    CLogCapture log;
    EXPECT_EQ(msg.Init(0), -1);
    EXPECT_TRUE(log.Contains("failed to open(/dev/kv_msg)\n")) << log.Text();
    EXPECT_EQ(msg.GetFd(), -1);
    sim_kv_msg_register();
}

TEST_F(KvMsgTest, FrameIsWrittenWholeAndReadIntoAZeroedBuffer) {
    CKvMsg recorder, net;
    ASSERT_EQ(recorder.Init(0), 0);
    ASSERT_EQ(net.Init(1), 0);
    kv_msgbuf out, in;
    int len = fill(&out, 1, 2, 1000, 3);
    EXPECT_EQ(len, 1016);
    EXPECT_EQ(recorder.Send(&out, len), 1016);
    memset(&in, 0xEE, sizeof in);
    ASSERT_EQ(net.Receive(&in, sizeof in), 1016);
    EXPECT_EQ(in.length, 1000u);
    EXPECT_EQ(kv_msg_check_frame(&in, 1016, 1, 2), 0);
    EXPECT_EQ(memcmp(&in, &out, 1016), 0);

    // A shorter message into the same buffer: the rest of the buffer reads zero.
    len = fill(&out, 1, 2, 4, 9);
    ASSERT_EQ(recorder.Send(&out, len), 20);
    ASSERT_EQ(net.Receive(&in, sizeof in), 20);
    EXPECT_EQ(in.length, 4u);
    EXPECT_EQ(in.data[3], 12);
    for (size_t i = 4; i < sizeof in.data; i++) ASSERT_EQ(in.data[i], 0) << i;

    // And the other way.
    len = fill(&out, 2, 1, 8, 0);
    ASSERT_EQ(net.Send(&out, len), 24);
    ASSERT_EQ(recorder.Receive(&in, sizeof in), 24);
    EXPECT_EQ(kv_msg_check_frame(&in, 24, 2, 1), 0);
}

TEST_F(KvMsgTest, BadSendsAreRefusedAndTheReceiverGoesOn) {
    CKvMsg recorder, net;
    ASSERT_EQ(recorder.Init(0), 0);
    ASSERT_EQ(net.Init(1), 0);
    std::vector<unsigned char> big(KV_MSG_MAX_FRAME + 16, 0);
    kv_msgbuf* f = reinterpret_cast<kv_msgbuf*>(big.data());
    fill(f, 1, 2, 10, 0);
    f->length = KV_MSG_MAX_PAYLOAD + 1;
    CLogCapture log;
    EXPECT_EQ(recorder.Send(f, KV_MSG_MAX_FRAME + 1), -1);
    EXPECT_TRUE(log.Contains("failed to write : 4097(-1)\n")) << log.Text();
    f->length = 11;  // disagrees with the bytes written
    EXPECT_EQ(recorder.Send(f, 26), -1);
    f->length = 10;
    f->src = 2;  // not this endpoint
    EXPECT_EQ(recorder.Send(f, 26), -1);
    EXPECT_EQ(recorder.Send(nullptr, 26), -1);
    EXPECT_FALSE(readable(net.GetFd(), 0));

    f->src = 1;
    ASSERT_EQ(recorder.Send(f, 26), 26);
    kv_msgbuf in;
    EXPECT_EQ(net.Receive(&in, sizeof in), 26);
}

TEST_F(KvMsgTest, ReceiveOnAClosedEndpointIsLogged) {
    CKvMsg msg;
    kv_msgbuf in;
    CLogCapture log;
    EXPECT_EQ(msg.Receive(&in, sizeof in), -1);
    EXPECT_TRUE(log.Contains("failed to read()... szread(-1)... ")) << log.Text();
}

TEST(KvMsgCheck, ReceiverRefusesFramesThatDoNotAddUp) {
    kv_msgbuf f;
    int len = fill(&f, 2, 1, 8, 0);
    EXPECT_EQ(kv_msg_check_frame(&f, len, 2, 1), 0);
    const struct {
        const char* what;
        uint32_t src, dst, length;
        int bytes;
    } cases[] = {
        {"short read", 2, 1, 8, 15},
        {"longer than the frame limit", 2, 1, 8, KV_MSG_MAX_FRAME + 1},
        {"length field disagrees", 2, 1, 9, 24},
        {"unexpected sender", 4, 1, 8, 24},
        {"two source bits", 3, 1, 8, 24},
        {"not for us", 2, 4, 8, 24},
    };
    CLogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.src = c.src;
        f.dst = c.dst;
        f.length = c.length;
        EXPECT_EQ(kv_msg_check_frame(&f, c.bytes, 2, 1), -1);
    }
    EXPECT_EQ(kv_msg_check_frame(nullptr, 24, 2, 1), -1);
}

// A receiver that does not read makes a send fail at once, logged; nothing blocks.
TEST_F(KvMsgTest, SendToAFullReceiverFailsAtOnceAndIsLogged) {
    CKvMsg recorder, net;
    ASSERT_EQ(recorder.Init(0), 0);
    ASSERT_EQ(net.Init(1), 0);
    kv_msgbuf f;
    int len = fill(&f, 1, 2, 4, 0);
    CLogCapture log;
    int sent = 0;
    while (sent < 10000 && recorder.Send(&f, len) == len) sent++;
    ASSERT_LT(sent, 10000) << "the receiver's queue never filled";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(log.Contains("failed to write : 20(-1)\n")) << log.Text();
    kv_msgbuf in;
    ASSERT_EQ(net.Receive(&in, sizeof in), len);
    EXPECT_EQ(recorder.Send(&f, len), len);  // room again
}

// Frames from several threads of one process reach an endpoint in another process whole and,
// per thread, in order. The receiver acknowledges each round, so no round overfills its queue.
TEST_F(KvMsgTest, TwoProcessesExchangeWholeFramesInOrder) {
    constexpr int kThreads = 4, kPerRound = 2, kRounds = 60;  // 8 frames in flight at most
    constexpr uint32_t kTotal = kThreads * kPerRound * kRounds;
    CKvMsg recorder;
    ASSERT_EQ(recorder.Init(0), 0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CKvMsg net;
        if (net.Init(1) < 0) _exit(2);
        kv_msgbuf f;
        net.Send(&f, fill(&f, 2, 1, 0, 0));  // ready
        uint32_t next[kThreads] = {0}, received = 0, errors = 0;
        while (received < kTotal) {
            pollfd p = {net.GetFd(), POLLIN, 0};
            if (bsp_poll(&p, 1, 20000) != 1) break;
            int n = net.Receive(&f, sizeof f);
            received++;
            if (kv_msg_check_frame(&f, n, 1, 2) < 0 || f.length < 8) {
                errors++;
            } else {
                uint32_t thread, seq;
                memcpy(&thread, f.data, 4);
                memcpy(&seq, f.data + 4, 4);
                if (thread >= kThreads || seq != next[thread]) errors++;
                if (thread < kThreads) next[thread] = seq + 1;
                for (uint32_t i = 8; i < f.length; i++)
                    if (f.data[i] != (unsigned char)(thread * 31 + seq * 7 + i)) {
                        errors++;
                        break;
                    }
            }
            if (received % (kThreads * kPerRound) == 0 || received == kTotal) {
                int len = fill(&f, 2, 1, 8, 0);
                memcpy(f.data, &received, 4);
                memcpy(f.data + 4, &errors, 4);
                net.Send(&f, len);
            }
        }
        _exit(0);
    }

    kv_msgbuf ready;
    ASSERT_TRUE(readable(recorder.GetFd(), 20000)) << "child endpoint did not come up";
    ASSERT_EQ(recorder.Receive(&ready, sizeof ready), KV_MSG_HEADER_SIZE);

    std::vector<int> failed(kThreads, 0);
    uint32_t received = 0, errors = 0;
    for (int round = 0; round < kRounds; round++) {
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; t++) {
            senders.emplace_back([&recorder, &failed, t, round] {
                kv_msgbuf f;
                for (uint32_t seq = round * kPerRound; seq < (uint32_t)(round + 1) * kPerRound; seq++) {
                    int payload = 8 + (int)((seq * 131 + t * 17) % (KV_MSG_MAX_PAYLOAD - 8 + 1));
                    memset(&f, 0, KV_MSG_HEADER_SIZE);
                    f.src = 1;
                    f.dst = 2;
                    f.length = (uint32_t)payload;
                    uint32_t thread = (uint32_t)t;
                    memcpy(f.data, &thread, 4);
                    memcpy(f.data + 4, &seq, 4);
                    for (int i = 8; i < payload; i++)
                        f.data[i] = (unsigned char)(thread * 31 + seq * 7 + (uint32_t)i);
                    if (recorder.Send(&f, KV_MSG_HEADER_SIZE + payload) != KV_MSG_HEADER_SIZE + payload)
                        failed[t]++;
                }
            });
        }
        for (auto& s : senders) s.join();
        kv_msgbuf ack;
        ASSERT_TRUE(readable(recorder.GetFd(), 20000)) << "no acknowledgement of round " << round;
        ASSERT_EQ(recorder.Receive(&ack, sizeof ack), KV_MSG_HEADER_SIZE + 8);
        memcpy(&received, ack.data, 4);
        memcpy(&errors, ack.data + 4, 4);
        ASSERT_EQ(received, (uint32_t)((round + 1) * kThreads * kPerRound)) << "frames were lost";
    }
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(failed[t], 0);
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(errors, 0u);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
}  // namespace
