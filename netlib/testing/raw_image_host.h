// A loopback image host whose answers a test writes byte for byte: the framing (a length, chunked,
// ended by the close), the status and the Content-Range are the test's own, so a client is
// checked against what a host may send, not only against what a well-behaved one does. One
// request per connection; the connection closes after each answer.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RawImageHost {
public:
    // The whole answer (status line, headers, body) to a request whose range starts at
    // `range_start` (-1: no range asked).
    using Answer = std::function<std::string(long range_start)>;

    // Answers taken in turn; the last one answers every request after it.
    explicit RawImageHost(std::vector<Answer> answers) : m_answers(std::move(answers)) {
        m_listen_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen_sock < 0 || bind(m_listen_sock, (sockaddr*)&a, sizeof a) != 0 ||
            listen(m_listen_sock, 8) != 0 || getsockname(m_listen_sock, (sockaddr*)&a, &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~RawImageHost() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listen_sock >= 0) close(m_listen_sock);
    }
    RawImageHost(const RawImageHost&) = delete;
    RawImageHost& operator=(const RawImageHost&) = delete;

    bool Ready() const { return m_port > 0; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // The range start of each request so far (-1: none asked).
    std::vector<long> Ranges() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ranges;
    }

    // Answers of the usual shapes.
    static std::string Sized(int status, const std::string& body, const std::string& headers = "") {
        return Head(status) + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static std::string Chunked(int status, const std::string& body, size_t piece = 1000) {
        std::string out = Head(status) + "Transfer-Encoding: chunked\r\n\r\n";
        char size[32];
        for (size_t at = 0; at < body.size(); at += piece) {
            const std::string part = body.substr(at, piece);
            snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    }
    static std::string CloseDelimited(int status, const std::string& body) {
        return Head(status) + "\r\n" + body;
    }
    // A 206 of image[first, end) with its Content-Range.
    static std::string Partial(const std::string& image, long first, long end) {
        const std::string range = "Content-Range: bytes " + std::to_string(first) + "-" +
                                  std::to_string(end - 1) + "/" + std::to_string(image.size()) + "\r\n";
        return Sized(206, image.substr((size_t)first, (size_t)(end - first)), range);
    }

private:
    static std::string Head(int status) {
        return "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") +
               "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    }

    bool WaitReadable(int sock) const {
        while (!m_stop) {
            pollfd p = {sock, POLLIN, 0};
            const int r = poll(&p, 1, 50);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }

    void Run() {
        while (WaitReadable(m_listen_sock)) {
            const int sock = accept(m_listen_sock, nullptr, nullptr);
            if (sock < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && WaitReadable(sock)) {
                const ssize_t n = recv(sock, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, (size_t)n);
            }
            long range = -1;
            for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
                static const char kRange[] = "\r\nRange: bytes=";
                if (strncasecmp(head.c_str() + at, kRange, sizeof kRange - 1) == 0)
                    range = strtol(head.c_str() + at + sizeof kRange - 1, nullptr, 10);
            }
            size_t turn;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                turn = m_ranges.size();
                m_ranges.push_back(range);
            }
            const std::string out =
                m_answers.empty() ? std::string() : m_answers[std::min(turn, m_answers.size() - 1)](range);
            for (size_t done = 0; done < out.size();) {
                const ssize_t n = send(sock, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += (size_t)n;
            }
            // The end of a close-delimited body; nothing of the request is left unread.
            shutdown(sock, SHUT_WR);
            while (WaitReadable(sock) && recv(sock, buf, sizeof buf, 0) > 0) {
            }
            close(sock);
        }
    }

    std::vector<Answer> m_answers;
    int m_listen_sock = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<long> m_ranges;
    std::thread m_thread;
};
