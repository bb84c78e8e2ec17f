// Fleet calls against a small HTTP peer on the loopback: what a call does when the connection it
// reuses proves dead only once its request went out.
#include "rpc_call.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kRewindType = "application/x-rewind-test";
// Generous bound on every wait of the peer, so that a broken call ends the test instead of
// hanging it; no verdict depends on it.
constexpr int kPeerWaitMs = 60000;

// Waits until `fd` can be read, in short slices so that the test can end the peer.
bool peer_wait_readable(int fd, const std::atomic<bool>& stop) {
    for (int waited = 0; waited < kPeerWaitMs && !stop; waited += 100) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) return true;
    }
    return false;
}

// One whole request (head and a Content-Length body); its body, or false at the peer's close.
bool peer_read_request(int fd, const std::atomic<bool>& stop, std::string* body) {
    std::string in;
    size_t head_end = std::string::npos;
    size_t length = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                head_end += 4;
                for (size_t at = in.find("\r\n"); at < head_end; at = in.find("\r\n", at + 2)) {
                    const char* line = in.c_str() + at + 2;
                    if (strncasecmp(line, "Content-Length:", 15) == 0)
                        length = strtoul(line + 15, nullptr, 10);
                }
            }
        }
        if (head_end != std::string::npos && in.size() >= head_end + length) {
            *body = in.substr(head_end, length);
            return true;
        }
        if (!peer_wait_readable(fd, stop)) return false;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, (size_t)n);
    }
}

void peer_answer(int fd, bool keep_alive) {
    std::string a = "HTTP/1.1 200 OK\r\nContent-Type: ";
    a += kRewindType;
    a += keep_alive ? "\r\nConnection: keep-alive" : "\r\nConnection: close";
    a += "\r\nContent-Length: 0\r\n\r\n";
    (void)send(fd, a.data(), a.size(), MSG_NOSIGNAL);
}

int peer_accept(int listener, const std::atomic<bool>& stop) {
    return peer_wait_readable(listener, stop) ? accept(listener, nullptr, nullptr) : -1;
}

// Answers the first request of the first connection and keeps it open; takes the second request
// whole and closes the connection without an answer; answers every request of a new connection.
class DyingKeepAlivePeer {
public:
    DyingKeepAlivePeer() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listener < 0 || bind(m_listener, (sockaddr*)&a, sizeof a) != 0 || listen(m_listener, 4) != 0 ||
            getsockname(m_listener, (sockaddr*)&a, &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~DyingKeepAlivePeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) close(m_listener);
    }
    int port() const { return m_port; }
    // Bodies of the requests taken whole, per connection in order.
    std::vector<std::vector<std::string>> bodies() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_bodies;
    }

private:
    void run() {
        std::string body;
        int fd = peer_accept(m_listener, m_stop);
        if (fd < 0) return;
        m_bodies.emplace_back();
        if (peer_read_request(fd, m_stop, &body)) {
            m_bodies.back().push_back(body);
            peer_answer(fd, true);
            if (peer_read_request(fd, m_stop, &body)) m_bodies.back().push_back(body);
        }
        close(fd);
        while ((fd = peer_accept(m_listener, m_stop)) >= 0) {
            m_bodies.emplace_back();
            while (peer_read_request(fd, m_stop, &body)) {
                m_bodies.back().push_back(body);
                peer_answer(fd, false);
            }
            close(fd);
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::vector<std::string>> m_bodies;
};

const std::string kRewindBody = "fleet-record-" + std::string(200, 'x') + "-end";

int rewind_body_writer(char* dst, int room, const void*) {
    const int n = (int)kRewindBody.size();
    if (!dst) return n;
    if (room < n) return -1;
    memcpy(dst, kRewindBody.data(), (size_t)n);
    return n;
}
int rewind_empty_reader(const char*, int avail, void*) {
    return avail;
}
void rewind_no_reset(void*) {}

// libcurl sends the body again on a fresh connection when the reused one closes once the request
// went out: the call must hand the body over from its start again and get the answer.
TEST(RpcCall, ResendsTheWholeBodyWhenTheReusedConnectionDiesAfterTheRequest) {
    DyingKeepAlivePeer peer;
    ASSERT_GT(peer.port(), 0);
    rpc_set_thread_content_type(kRewindType);
    CURL* handle = curl_easy_init();
    ASSERT_NE(nullptr, handle);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
    const rpc_protocol protocol{"1"};
    for (int call = 0; call < 2; call++) {
        SCOPED_TRACE("call " + std::to_string(call + 1));
        EXPECT_EQ(200,
                  rpc_call(protocol, handle, url.c_str(), "/rewind", nullptr, rewind_body_writer, nullptr,
                           rewind_empty_reader, rewind_no_reset, 60, nullptr, RPC_COMPRESS_NONE));
    }
    curl_easy_cleanup(handle);
    rpc_set_thread_content_type(nullptr);
    const std::vector<std::vector<std::string>> seen = peer.bodies();
    ASSERT_EQ(2u, seen.size());  // the second call went out again on a new connection
    EXPECT_EQ((std::vector<std::string>{kRewindBody, kRewindBody}), seen[0]);
    EXPECT_EQ(std::vector<std::string>{kRewindBody}, seen[1]);
}

}  // namespace
