#include "zlx4_calls.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "dr_log.h"
#include "temp_root.h"
#include "test_peers.h"
#include "transfer_abort.h"
#include "zlx4_random.h"

using namespace zlx4;
using namespace zlx4_test;
using nlohmann::json;

namespace {

std::string hex(const std::string& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (char c : b) {
        s += d[(unsigned char)c >> 4];
        s += d[(unsigned char)c & 15];
    }
    return s;
}
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}
template <class T>
std::string encode(const T& r) {
    const int n = Ops<T>::write(nullptr, 0, &r);
    std::string b((size_t)(n > 0 ? n : 0), '\0');
    EXPECT_EQ(n, Ops<T>::write(&b[0], n, &r));
    return b;
}

// Command 4 with sequence 7, value 9 and the 3-byte argument "abc", as the server sends it.
const std::string kCommandHex = "0400" "0700" "09000000" "03000000" "616263";
// Initialize's answer: that command, the net config 60, 180, 3, 3, 600, 60, 0 and the last
// drive-data upload 2024-03-05 06:07:08 UTC+9.
const std::string kInitializeHex = kCommandHex + "3c00" "b400" "0300" "0300" "5802" "3c00" "0000" +
                                   "e807030506070800" "1c02";

// A loopback HTTP peer answering every POST as the answer file says, logging each request.
class HttpPeer {
public:
    explicit HttpPeer(const TempRoot& root)
        : m_log(root.host("/sim/peer.log")), m_answer(root.host("/sim/peer_answer.json")) {
        root.mkdirs("/sim");
        std::string line;
        m_pid = spawn_peer({"/usr/bin/python3", test_source_path("net_zlx4/tests/zlx4_http_peer.py"), "--log", m_log,
                            "--answer", m_answer},
                           &line);
        if (line.compare(0, 6, "READY ") == 0) m_port = atoi(line.c_str() + 6);
    }
    ~HttpPeer() { stop_peer(m_pid); }
    bool ready() const { return m_port > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    void answer(const json& a) const {
        const std::string tmp = m_answer + ".tmp";
        std::ofstream(tmp) << a.dump();
        rename(tmp.c_str(), m_answer.c_str());
    }
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream f(m_log);
        std::string line;
        while (std::getline(f, line))
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }
    json last() const {
        std::vector<json> all = requests();
        return all.empty() ? json() : all.back();
    }

private:
    std::string m_log, m_answer;
    pid_t m_pid = -1;
    int m_port = 0;
};

// The value of a request header (lower-case name), "" when absent; `seen` tells them apart.
std::string header(const json& request, const std::string& name, bool* seen = nullptr) {
    if (seen) *seen = false;
    for (const json& h : request["headers"])
        if (h[0] == name) {
            if (seen) *seen = true;
            return h[1];
        }
    return "";
}

std::string inflate_text(const std::string& in, int window_bits) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, window_bits) != Z_OK) return "";
    std::string out;
    char buf[4096];
    z.next_in = (Bytef*)in.data();
    z.avail_in = (uInt)in.size();
    int rc;
    do {
        z.next_out = (Bytef*)buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<bad stream>";
}

struct Zlx4CallsTest : ::testing::Test {
    TempRoot root;
    HttpPeer peer{root};
    CURL* handle = nullptr;
    void SetUp() override {
        setenv("PROT_CONTENT_TYPE", ZLX4_CONTENT_TYPE, 1);
        handle = curl_easy_init();
        ASSERT_TRUE(peer.ready());
    }
    void TearDown() override { curl_easy_cleanup(handle); }

    // A live-track report by recorder id: a small request answered by a command.
    int live_track3(LiveTrack3Response* r, std::atomic<int>* abort = nullptr, int compression = 0,
                    const char* id = "DR-1") {
        LiveTrack3Request q;
        LiveTrack3Request_initialize(&q);
        q.recorder_id = id ? strdup(id) : nullptr;
        LiveTrack3Response_initialize(r);
        const int st = RemoteLiveTrack3(handle, peer.url().c_str(), &q, r, 60, abort, compression);
        LiveTrack3Request_destroy(&q);
        return st;
    }
    int server_check(const std::string& url, std::atomic<int>* abort = nullptr, int compression = 0) {
        ServerCheckRequest q;
        ServerCheckResponse r;
        ServerCheckRequest_initialize(&q);
        ServerCheckResponse_initialize(&r);
        return RemoteServerCheck(handle, url.c_str(), &q, &r, 60, abort, compression);
    }
};

template <class Req, class Resp, class Call>
void post_one(const char* name, Call call, CURL* handle, const HttpPeer& peer, std::mt19937& g) {
    SCOPED_TRACE(name);
    Req q;
    Ops<Req>::init(&q);
    random_fill(q, g);
    Resp r;
    Ops<Resp>::init(&r);
    const std::string op = name;
    const bool empty_answer = op == "ServerCheck";
    peer.answer({{"content_type", "application/zlx4"},
                 {"body_hex", empty_answer ? "" : op == "Initialize" ? kInitializeHex : kCommandHex}});
    EXPECT_EQ(200, call(handle, peer.url().c_str(), &q, &r, 10, nullptr, 0));
    const json req = peer.last();
    EXPECT_EQ(std::string("/") + name, req["path"]);
    EXPECT_EQ(hex(encode(q)), req["body_hex"]);
    // The protocol's header lines in their order, and no Expect line.
    std::vector<std::string> names;
    for (const json& h : req["headers"]) names.push_back(h[0]);
    const std::vector<std::string> wanted = {"content-type", "connection", "user-agent"};
    std::vector<std::string> got;
    for (const std::string& n : names)
        if (n == "content-type" || n == "connection" || n == "user-agent" || n == "expect" ||
            n == "content-encoding")
            got.push_back(n);
    EXPECT_EQ(wanted, got);
    EXPECT_EQ("application/zlx4; version=5.0", header(req, "content-type"));
    EXPECT_EQ("Keep-Alive", header(req, "connection"));
    EXPECT_EQ("zlx_api/1.0", header(req, "user-agent"));
    if (!empty_answer) {
        const std::string back = encode(r);
        EXPECT_EQ(kCommandHex, hex(back.substr(0, kCommandHex.size() / 2)));
    }
    Ops<Req>::destroy(&q);
    Ops<Resp>::destroy(&r);
}

// Every call posts its encoded request to its own path with the protocol's headers and reads a
// command from the answer.
TEST_F(Zlx4CallsTest, EveryCallPostsItsRecordToItsPath) {
    std::mt19937 g(41);
#define POST(OP) post_one<OP##Request, OP##Response>(#OP, Remote##OP, handle, peer, g);
    ZLX4_FOR_EACH_CALL(POST)
#undef POST
    // Initialize's answer carries more than the command.
    InitializeRequest q;
    InitializeRequest_initialize(&q);
    InitializeResponse r;
    InitializeResponse_initialize(&r);
    peer.answer({{"content_type", "application/zlx4"}, {"body_hex", kInitializeHex}});
    EXPECT_EQ(200, RemoteInitialize(handle, peer.url().c_str(), &q, &r, 60, nullptr, 0));
    EXPECT_EQ(DOWNLOADSETTING, r.command.cmd);
    EXPECT_EQ(180, r.netconfig.network_timeout);
    EXPECT_EQ(600, r.netconfig.health_retry_interval);
    EXPECT_EQ(2024, r.LastDrvUploadTime.year);
    EXPECT_EQ(540, r.LastDrvUploadTime.gmt_offset);
    InitializeResponse_destroy(&r);
}

// What the client makes of each kind of answer.
TEST_F(Zlx4CallsTest, AnswerHandling) {
    std::string big_arg(50000, '\0');
    for (size_t i = 0; i < big_arg.size(); i++) big_arg[i] = (char)(i * 7 + i / 251);
    const std::string big_command = "0100" "0200" "03000000" + hex(std::string("\x50\xc3\x00\x00", 4)) + hex(big_arg);
    struct Case {
        const char* name;
        json answer;
        int status;
        int cmd;  // the response's command afterwards
    };
    const std::vector<Case> cases = {
        {"plain answer", {{"content_type", "application/zlx4"}, {"body_hex", kCommandHex}}, 200, 4},
        {"type in other case with a parameter",
         {{"content_type", "Application/ZLX4; charset=binary"}, {"body_hex", kCommandHex}}, 200, 4},
        {"other media type", {{"content_type", "application/json"}, {"body_hex", kCommandHex}}, 500, 0},
        {"no content type", {{"body_hex", kCommandHex}}, 500, 0},
        {"202 without a command", {{"status", 202}}, 202, 0},
        {"202 with a body still carries no command",
         {{"status", 202}, {"content_type", "application/zlx4"}, {"body_hex", kCommandHex}}, 202, 0},
        {"two bytes past the command", {{"content_type", "application/zlx4"}, {"body_hex", kCommandHex + "0000"}}, 500, 0},
        {"body cut inside the argument",
         {{"content_type", "application/zlx4"}, {"body_hex", kCommandHex.substr(0, kCommandHex.size() - 2)}}, 500, 0},
        {"gzip answer",
         {{"content_type", "application/zlx4"}, {"encoding", "gzip"}, {"body_hex", kCommandHex}}, 200, 4},
        {"raw deflate answer",
         {{"content_type", "application/zlx4"}, {"encoding", "deflate"}, {"body_hex", kCommandHex}}, 200, 4},
        {"gzip answer larger than a staging block",
         {{"content_type", "application/zlx4"}, {"encoding", "gzip"}, {"body_hex", big_command}}, 200, 1},
        {"deflate data sent as gzip",
         {{"content_type", "application/zlx4"}, {"encoding", "deflate"}, {"header_encoding", "gzip"},
          {"body_hex", kCommandHex}}, 500, 0},
        {"refusal", {{"status", 406}, {"content_type", "application/zlx4"}}, 406, 0},
        {"server error", {{"status", 500}}, 500, 0},
        {"not found", {{"status", 404}}, 404, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.answer(c.answer);
        LiveTrack3Response r;
        EXPECT_EQ(c.status, live_track3(&r));
        EXPECT_EQ(c.cmd, r.command.cmd);
        if (c.cmd == 1) {
            ASSERT_EQ((int)big_arg.size(), r.command.arg_len);
            EXPECT_EQ(0, memcmp(big_arg.data(), r.command.arg, big_arg.size()));
        }
        LiveTrack3Response_destroy(&r);
    }
    EXPECT_EQ(cases.size(), peer.requests().size());
}

// The health check: an empty body out, an empty body back; one byte back is a decoding error.
TEST_F(Zlx4CallsTest, HealthCheckBodies) {
    peer.answer({{"content_type", "application/zlx4"}});
    EXPECT_EQ(200, server_check(peer.url()));
    const json req = peer.last();
    EXPECT_EQ("", req["body_hex"]);
    EXPECT_EQ("0", header(req, "content-length"));
    bool seen = true;
    header(req, "content-encoding", &seen);
    EXPECT_FALSE(seen);

    peer.answer({{"content_type", "application/zlx4"}, {"body_hex", "00"}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(500, server_check(peer.url()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("response from buffer error(0/1)"));
}

TEST_F(Zlx4CallsTest, RequestCompression) {
    peer.answer({{"content_type", "application/zlx4"}, {"body_hex", kCommandHex}});
    LiveTrack3Request q;
    LiveTrack3Request_initialize(&q);
    q.recorder_id = strdup("DR-0001");
    const std::string plain = encode(q);
    LiveTrack3Request_destroy(&q);
    struct Case {
        int compression;
        const char* encoding;  // "" none
        int window_bits;
    };
    for (const Case& c : {Case{ZLX4_COMPRESS_GZIP, "gzip", 31}, Case{ZLX4_COMPRESS_DEFLATE, "deflate", -15},
                          Case{3, "", 0}, Case{ZLX4_COMPRESS_NONE, "", 0}}) {
        SCOPED_TRACE(c.compression);
        LiveTrack3Response r;
        EXPECT_EQ(200, live_track3(&r, nullptr, c.compression, "DR-0001"));
        LiveTrack3Response_destroy(&r);
        const json req = peer.last();
        EXPECT_EQ(c.encoding, header(req, "content-encoding"));
        const std::string body = unhex(req["body_hex"]);
        EXPECT_EQ(plain, c.window_bits ? inflate_text(body, c.window_bits) : body);
    }
    // An empty body goes out as it is, without the header.
    peer.answer({{"content_type", "application/zlx4"}});
    EXPECT_EQ(200, server_check(peer.url(), nullptr, ZLX4_COMPRESS_GZIP));
    const json req = peer.last();
    EXPECT_EQ("", req["body_hex"]);
    bool seen = true;
    header(req, "content-encoding", &seen);
    EXPECT_FALSE(seen);
}

// Nothing goes out without a handle, with an abort asked for, or when the request cannot be
// encoded.
TEST_F(Zlx4CallsTest, CallsThatSendNothing) {
    peer.answer({{"content_type", "application/zlx4"}, {"body_hex", kCommandHex}});
    LiveTrack3Request q;
    LiveTrack3Request_initialize(&q);
    LiveTrack3Response r;
    LiveTrack3Response_initialize(&r);
    EXPECT_EQ(500, RemoteLiveTrack3(nullptr, peer.url().c_str(), &q, &r, 60, nullptr, 0));
    EXPECT_EQ(0u, peer.requests().size());

    q.recorder_id = static_cast<char*>(malloc(40000));
    memset(q.recorder_id, 'x', 39999);
    q.recorder_id[39999] = 0;
    testing::internal::CaptureStderr();
    EXPECT_LT(RemoteLiveTrack3(handle, peer.url().c_str(), &q, &r, 60, nullptr, 0), 0);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("requst to buffer error(-1)"));
    LiveTrack3Request_destroy(&q);
    EXPECT_EQ(0u, peer.requests().size());

    // An abort asked for before the call (a stop, or an ignition off's cut) stops the transfer at
    // its first callback: the request body never goes out, no answer is taken, and the result
    // tells our own cut from a failed transfer.
    std::atomic<int> abort{TRANSFER_OFF_CUT};
    EXPECT_EQ(RPC_CUT, server_check(peer.url(), &abort));
    abort = TRANSFER_STOP;
    testing::internal::CaptureStderr();
    EXPECT_EQ(RPC_CUT, live_track3(&r, &abort));
    EXPECT_EQ(RPC_CUT, server_check(peer.url(), &abort));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("abort\n"));
    EXPECT_EQ(0, r.command.cmd);
    LiveTrack3Response_destroy(&r);
    for (const json& req : peer.requests()) EXPECT_EQ("", req["body_hex"]);

    // The same handle still works afterwards.
    abort = 0;
    EXPECT_EQ(200, live_track3(&r, &abort));
    LiveTrack3Response_destroy(&r);
}

// A base address of 1,020 characters: the address with the path is cut to 1,023.
TEST_F(Zlx4CallsTest, LongAddressIsCut) {
    peer.answer({{"content_type", "application/zlx4"}});
    std::string base = peer.url() + "/";
    base += std::string(1020 - base.size(), 'a');
    ASSERT_EQ(1020u, base.size());
    EXPECT_EQ(200, server_check(base));
    const std::string path = peer.last()["path"];
    EXPECT_EQ(1023 - peer.url().size(), path.size());
    EXPECT_EQ("aa/Se", path.substr(path.size() - 5));
}

// Credentials in the server address never reach a log whole.
TEST_F(Zlx4CallsTest, AddressCredentialsAreMaskedInLogs) {
    peer.answer({{"content_type", "application/zlx4"}});
    CLogCapture logs;
    EXPECT_EQ(200, server_check("http://fleet:s3cr3tpw@127.0.0.1:" + peer.url().substr(17)));
    EXPECT_TRUE(logs.Contains("http request url=[")) << logs.Text();
    EXPECT_FALSE(logs.Contains("s3cr3tpw")) << logs.Text();
}

}  // namespace
