/*
 * Runs the client's remote calls against a real HTTP server process and checks both ends: the
 * status a call returns, and the headers and bytes the server logged for it. A test starts its own
 * FleetServer, asserts that it is ready, writes a scenario, calls through the fixture's curl
 * handle and then reads requests() back. The returned status is the server's own when the exchange
 * worked, 500 when the client refuses an answer or has no handle, 0 when no answer came and
 * RPC_CUT when the abort flag ended the call. Response records belong to the test, which destroys
 * them after use.
 */
#include "pelinor_calls.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet_server_helper.h"
#include "rpc_wire.h"
#include "temp_root.h"

namespace {
using nlohmann::json;

// Polls of 10 ms while waiting for another thread or the server: 30 s, a bound only a hang
// reaches (a slow host just takes longer).
constexpr int kHangPolls = 3000;

std::string hex(const std::vector<char>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (char c : b) {
        s += d[(uint8_t)c >> 4];
        // Without the cast a byte such as 0x8b could be a negative char and index before the digit
        // table; with it the byte gives "8b".
        s += d[(uint8_t)c & 15];
    }
    return s;
}

pelinor_datetime example_time() {
    pelinor_datetime t;
    t.year = 2015;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    t.second = 2;
    t.dst = 0;
    t.gmt_offset = 540;
    return t;
}

// Fills the block that the requests share. The strings are heap copies because the record owns
// them until the caller runs the request's _destroy. What is not set here stays zero or null from
// the memset: the round-trip test relies on that when it expects phone_number to arrive as null.
void fill_common(pelinor_common& c) {
    memset(&c, 0, sizeof c);
    c.driver_id = strdup("DRV1");
    c.fw_version = strdup("1.0.3");
    c.local_time = example_time();
    c.position.status = 'A';
    c.position.latitude = 3735.1234;
    c.position.longitude = -12700.5;
    c.vehicle_id = strdup("BUS7");
    c.recorder_id = strdup("DR-0001");
    c.car_pulse_type = 2;
    c.power_type = 1;
    c.signal1_enable = 1;
    c.alarmin3_enable = 1;
}

// Makes a heap copy for a data field and stores its length without the terminating zero, so
// "jpeg11" has length 6 and the terminator is not part of the data.
char* blob(const char* s, int* length) {
    *length = (int)strlen(s);
    return strdup(s);
}

// An initialize answer described for the server's own encoder.
json initialize_answer() {
    // The tests address the six commands by their place in this list, not by their code: index 1
    // is the one with code 5, index 3 the one with code 9. Keep the order when adding one. Binary
    // values are written as hex, two digits a byte. Fields left out, such as the interval under
    // timing, must read as 0 in the client.
    return {{"config",
             {{"timing", {{"event", 1}, {"system_off", 1}}},
              {"interval", 5},
              {"drv_interval", 2},
              {"image_count", 3},
              {"network_timeout", 180},
              {"retry_count", 3},
              {"health_interval", 60},
              {"health_retry_interval", 600},
              {"unit_transfer_size", 512},
              {"max_transfer_size", 10}}},
            {"last_drive_upload_time", {{"year", 2015}, {"month", 3}, {"day", 7}, {"gmt_offset", 540}}},
            {"last_event_upload_time", {{"year", 2014}, {"month", 12}, {"day", 31}, {"hour", 23}}},
            {"commands",
             {{{"code", 4}, {"new_driver_id", "NEW-DRIVER"}},
              {{"code", 5},
               {"backup",
                {{"folder", 2}, {"key_frame_only", 1}, {"start_time", {{"year", 2015}}}, {"duration", 30},
                 {"reference", 77}}}},
              {{"code", 1},
               {"firmware",
                {{"name", "fw_2.0.bin"}, {"size", 4096}, {"md5", std::string(32, 'a')}, {"url", "https://x/fw"}}}},
              {{"code", 9},
               {"setting", {{"vehicle_id", "V2"}, {"driver_id", "D2"}, {"setting_ini", "5b415d0d0a"}}}},
              {{"code", 3}},
              {{"code", 7}, {"compression", 1}}}}};
}

// Each test gets its own root and one curl handle, which its calls share. A test may replace the
// handle, but must leave a valid or null one in the member, since TearDown cleans up whatever it
// finds there.
struct PelinorCallsTest : ::testing::Test {
    TempRoot root;
    CURL* handle = nullptr;
    void SetUp() override {
        // The calls' Content-Type is built on this value: the round-trip test expects it back with
        // "; version=2.2" added.
        setenv("PROT_CONTENT_TYPE", "application/zlx", 1);
        handle = curl_easy_init();
    }
    void TearDown() override { curl_easy_cleanup(handle); }

    // Sends one initialize request and returns the call's status. The request is created and
    // destroyed here, but the response stays with the caller, who must destroy it before passing
    // the same record in again, because it is initialized afresh without freeing what it held.
    int initialize(const std::string& url, GetSetupAndCommandResponse* r, int compression = 0,
                   int timeout = 60, std::atomic<int>* abort = nullptr) {
        GetSetupAndCommandRequest q;
        fill_common(q.common);
        // Done before the call so that a call that fails early still leaves an empty record, which
        // the caller can inspect and destroy.
        GetSetupAndCommandResponse_initialize(r);
        int st = RemoteGetSetupAndCommand(handle, url.c_str(), &q, r, timeout, abort, compression);
        GetSetupAndCommandRequest_destroy(&q);
        return st;
    }
    // Stands for the calls whose answer carries no record: an empty body is a success here, while
    // the same body makes initialize() return 500.
    int error_report(const std::string& url, int compression = 0) {
        ErrorReportRequest q;
        fill_common(q.common);
        q.error_kind = 2;
        ErrorReportResponse r;
        int st = RemoteErrorReport(handle, url.c_str(), &q, &r, 60, nullptr, compression);
        ErrorReportRequest_destroy(&q);
        return st;
    }
};

// Every call posts its record to its path with the protocol's headers; the server's own decoder
// reads each body exactly and its own encoder writes the same bytes back.
TEST_F(PelinorCallsTest, EveryCallRoundTripsThroughTheServersCodec) {
    FleetServer server(root);
    ASSERT_TRUE(server.ready());
    // Just the initialize path needs a scenario, because its answer must hold a record. The other
    // calls accept the empty 200 that the server gives to a path the scenario does not name.
    server.scenario({{"/api/initialize", {{{"initialize", initialize_answer()}}}}});
    const std::string url = server.url();
    std::vector<std::string> paths;

// Makes one call with fresh records and notes its path. FILL runs after _initialize, which would
// otherwise wipe it, and can refer to the request as q. A FILL with several assignments is wrapped
// in parentheses so that its commas do not split the macro's arguments. The status check is an
// EXPECT, so a failing call still destroys its records and adds its path, which keeps paths in
// step with the order of the calls.
#define CALL(FN, PATH, REQ, RESP, FILL)                                          \
    {                                                                            \
        REQ q;                                                                   \
        memset(&q, 0, sizeof q);                                                 \
        REQ##_initialize(&q);                                                    \
        FILL;                                                                    \
        RESP r;                                                                  \
        memset(&r, 0, sizeof r);                                                 \
        RESP##_initialize(&r);                                                   \
        EXPECT_EQ(200, FN(handle, url.c_str(), &q, &r, 10, nullptr, 0)) << PATH; \
        REQ##_destroy(&q);                                                       \
        RESP##_destroy(&r);                                                      \
        paths.push_back(PATH);                                                   \
    }
    CALL(RemoteGetSetupAndCommand, "/api/initialize", GetSetupAndCommandRequest, GetSetupAndCommandResponse,
         fill_common(q.common));
    CALL(RemoteUploadLastDrvTime, "/api/uploadLastDrvTime", UploadLastDrvTimeRequest, UploadLastDrvTimeResponse,
         (fill_common(q.common), q.last_drv_time = example_time(), q.setting_ini_version = strdup("v12")));
    CALL(RemoteUploadDrivingData, "/api/uploadDriveData", UploadDrivingDataRequest, UploadDrivingDataResponse,
         (fill_common(q.common), q.driving_data.start_time = example_time(), q.driving_data.drv_interval = 2,
          q.driving_data.data = blob("drive", &q.driving_data.data_length), q.no_data = 0, q.last_file = 1));
    CALL(RemoteUploadLogData, "/api/uploadLog", UploadLogDataRequest, UploadLogDataResponse,
         (fill_common(q.common), q.log_kind = 3, q.log = blob("line\n", &q.log_length)));
    CALL(RemoteUploadSetting, "/api/uploadSetting", UploadSettingRequest, UploadSettingResponse,
         (fill_common(q.common), q.setting_ini = blob("[A]\r\n", &q.setting_ini_length)));
    CALL(RemoteUploadGSensorAdjustInfo, "/api/uploadGsensorAdjInfo", UploadGSensorAdjustInfoRequest,
         UploadGSensorAdjustInfoResponse, (fill_common(q.common), q.valid = 1, q.angle_value = -12));
    CALL(RemoteUploadMdtData, "/api/uploadMdtData", UploadMdtDataRequest, UploadMdtDataResponse,
         (fill_common(q.common), q.reference = 77, q.mdt = blob("mdt-bytes", &q.mdt_length)));
    CALL(RemoteCommandComplete, "/api/initializeEnd", CommandCompleteRequest, CommandCompleteResponse,
         (fill_common(q.common), q.code = 5));
    // The image array is heap memory handed to the request, zeroed by calloc so that fields not
    // set here are 0. The image count must equal the number of elements allocated. The two images
    // differ in length, 5 and 6 bytes, so swapped or merged images would show.
    CALL(RemoteUploadEventData, "/api/uploadEvent", UploadEventDataRequest, UploadEventDataResponse,
         (fill_common(q.common), q.event_data.event_time = example_time(),
          q.event_data.data = blob("chain", &q.event_data.data_length), q.event_data.image_count = 2,
          q.event_data.images = static_cast<pelinor_image*>(calloc(2, sizeof(pelinor_image))),
          q.event_data.images[0].data = blob("jpeg0", &q.event_data.images[0].data_length),
          q.event_data.images[1].data = blob("jpeg11", &q.event_data.images[1].data_length)));
    CALL(RemoteEventNotify, "/api/notifyEvent", EventNotifyRequest, EventNotifyResponse,
         (fill_common(q.common), q.event_time = example_time(), q.event_type = 0x80,
          q.event_position = q.common.position));
    CALL(RemoteEventNotify2, "/api/notifyEvent2", EventNotify2Request, EventNotify2Response,
         (fill_common(q.common), q.event_time.year = 2015, q.event_time.millisecond = 999, q.event_type = 0x400,
          q.event_position = q.common.position, q.gps_speed = 88, q.gsensor.x = -1500, q.gsensor.z = 1000));
    CALL(RemoteShutdownNotify, "/api/shutdownEvent", ShutdownNotifyRequest, ShutdownNotifyResponse,
         (fill_common(q.common), q.reason = 2));
    // The health check request has nothing to fill, hence the empty statement; its body is
    // expected to be empty too.
    CALL(RemoteHealthCheck, "/api/healthCheck", HealthCheckRequest, HealthCheckResponse, (void)0);
    CALL(RemoteErrorReport, "/api/notifyError", ErrorReportRequest, ErrorReportResponse,
         (fill_common(q.common), q.error_kind = 4));
#undef CALL

    std::vector<json> log = server.requests();
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(paths.size(), log.size());
    for (size_t i = 0; i < log.size(); i++) {
        const json& e = log[i];
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(paths[i], e["path"]);
        EXPECT_FALSE(e.contains("error")) << e.dump();
        // The server decodes the body and encodes the result again; equal hex means that its
        // decoder neither lost nor altered anything the client wrote.
        EXPECT_EQ(e["body_hex"], e["reencoded_hex"]);
        EXPECT_EQ("application/zlx; version=2.2", e["headers"]["content-type"]);
        EXPECT_EQ("Keep-Alive", e["headers"]["connection"]);
        EXPECT_EQ("zlx_api/1.0", e["headers"]["user-agent"]);
        // libcurl may add "Expect: 100-continue" to a larger POST and then wait for the server's
        // go-ahead; the calls must not send it.
        EXPECT_FALSE(e["headers"].contains("expect"));
        EXPECT_FALSE(e["headers"].contains("content-encoding"));
        if (paths[i] != "/api/healthCheck") {
            const json& c = e["decoded"]["common"];
            EXPECT_EQ("DRV1", c["driver_id"]);
            EXPECT_EQ("1.0.3", c["fw_version"]);
            EXPECT_EQ(540, c["local_time"]["gmt_offset"]);
            // This value has an exact binary form, so it can be compared for equality after its
            // way through the wire format and JSON.
            EXPECT_EQ(-12700.5, c["position"]["longitude"]);
            EXPECT_TRUE(c["phone_number"].is_null());
            EXPECT_EQ(1, c["alarmin3_enable"]);
        }
    }
    // The fixed indexes from here on count the CALL lines above from 0: 6 is uploadMdtData, 8
    // uploadEvent, 10 notifyEvent2 and 12 healthCheck. A call inserted in between shifts them.
    EXPECT_EQ("", log[12]["body_hex"]) << "the health check posts an empty body";
    EXPECT_EQ(hex({'j', 'p', 'e', 'g', '1', '1'}), log[8]["decoded"]["event_data"]["images"][1]["data"]);
    EXPECT_EQ(999, log[10]["decoded"]["event_time"]["millisecond"]);
    EXPECT_EQ(-1500, log[10]["decoded"]["gsensor"]["x"]);
    EXPECT_EQ(77, log[6]["decoded"]["reference"]);
}

// The server's own encoding of an initialize answer reads into the client's record field for
// field, and the client's mirror writer gives back the server's bytes.
TEST_F(PelinorCallsTest, InitializeAnswerReadsAsTheServerWroteIt) {
    FleetServer server(root);
    ASSERT_TRUE(server.ready());
    server.scenario({{"/api/initialize", {{{"initialize", initialize_answer()}}}}});
    GetSetupAndCommandResponse r;
    ASSERT_EQ(200, initialize(server.url(), &r));
    EXPECT_EQ(1, r.config.timing.event);
    EXPECT_EQ(1, r.config.timing.system_off);
    // The answer leaves this field out, so 0 shows that a missing value does not pick up a
    // neighbour's.
    EXPECT_EQ(0, r.config.timing.interval);
    EXPECT_EQ(5, r.config.interval);
    EXPECT_EQ(180, r.config.network_timeout);
    EXPECT_EQ(600, r.config.health_retry_interval);
    EXPECT_EQ(10, r.config.max_transfer_size);
    EXPECT_EQ(540, r.last_drive_upload_time.gmt_offset);
    EXPECT_EQ(23, r.last_event_upload_time.hour);
    ASSERT_EQ(6, r.command_count);
    EXPECT_STREQ("NEW-DRIVER", r.commands[0].new_driver_id);
    EXPECT_EQ(77, r.commands[1].backup.reference);
    EXPECT_EQ(1, r.commands[1].backup.key_frame_only);
    EXPECT_STREQ("fw_2.0.bin", r.commands[2].firmware.name);
    // The answer gives 32 hex digits, which travel as 16 raw bytes; likewise the ten digits of
    // setting_ini below become 5 bytes.
    EXPECT_EQ(16, r.commands[2].firmware.md5_length);
    EXPECT_EQ(5, r.commands[3].setting.setting_ini_length);
    EXPECT_EQ(3, r.commands[4].code);
    EXPECT_EQ(1, r.commands[5].compression);

    // With no buffer the writer just returns the size it needs. The second call must return the
    // same number, or the buffer was too small or the two passes disagree.
    int n = GetSetupAndCommandResponse_to_buffer(nullptr, 0, &r);
    std::vector<char> mine((size_t)n);
    ASSERT_EQ(n, GetSetupAndCommandResponse_to_buffer(mine.data(), n, &r));
    EXPECT_EQ(server.requests().at(0)["response_hex"], hex(mine));
    GetSetupAndCommandResponse_destroy(&r);
}

// What each answer of the server makes of a call.
TEST_F(PelinorCallsTest, StatusMapping) {
    FleetServer server(root);
    ASSERT_TRUE(server.ready());
    std::string exact = server.url();
    json init = initialize_answer();
    // A row is one server answer and the status the call must return for it. initialize_call picks
    // the call: true for one that needs a record in the answer, false for one that expects an
    // empty body. The same answer can therefore have two results, as the empty-body rows show with
    // 500 and 200.
    struct Case {
        const char* name;
        bool initialize_call;
        json answer;
        int expect;
    } cases[] = {
        {"exact answer", true, {{"initialize", init}}, 200},
        {"202 leaves the record as initialized", true, {{"status", 202}, {"initialize", init}}, 202},
        {"406", true, {{"status", 406}}, 406},
        {"404", false, {{"status", 404}}, 404},
        {"content type in other case with a parameter", true,
         {{"initialize", init}, {"content_type", "Application/ZLX; charset=utf-8"}}, 200},
        {"HTML content type", true, {{"initialize", init}, {"content_type", "text/html"}}, 500},
        {"HTML content type, empty answer call", false, {{"content_type", "text/html"}}, 500},
        {"empty body to initialize", true, json::object(), 500},
        {"empty body to another call", false, json::object(), 200},
        {"one byte too many", true, {{"initialize", init}, {"extra_hex", "00"}}, 500},
        {"trailing bytes to an empty answer call", false, {{"body_hex", "00"}}, 500},
        {"gzip answer", true, {{"initialize", init}, {"encoding", "gzip"}}, 200},
        {"deflate answer", true, {{"initialize", init}, {"encoding", "deflate"}}, 200},
        {"gzip answer shorter than a staging block", true, {{"initialize", json::object()}, {"encoding", "gzip"}}, 200},
        {"dropped connection", true, {{"drop", true}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "*" entry answers whatever path is called, so one scenario form serves both kinds of
        // row. It is replaced before each call, as the server reads it at the next request.
        server.scenario({{"*", {c.answer}}});
        if (c.initialize_call) {
            GetSetupAndCommandResponse r;
            EXPECT_EQ(c.expect, initialize(exact, &r));
            // This row's answer does carry six commands, so a count of 0 proves that the body was
            // not read into the record.
            if (c.expect == 202) {
                EXPECT_EQ(0, r.command_count);
            }
            if (c.expect == 200) {
                // The expected count is taken from the row itself: 6 for the full answer, and 0
                // for the row whose initialize object is empty, where value() falls back to an
                // empty array.
                EXPECT_EQ(c.answer["initialize"].value("commands", json::array()).size(), (size_t)r.command_count);
            }
            GetSetupAndCommandResponse_destroy(&r);
        } else {
            EXPECT_EQ(c.expect, error_report(exact));
        }
    }

    // No server at all (a port held where nothing listens: the port of a server stopped here
    // may be another test's by the time of the call), and no transfer handle.
    RefusingPort nobody;
    ASSERT_TRUE(nobody.ready());
    // A refused connection gives 0, the same as a dropped one: no answer came. A missing handle,
    // tested next, gives 500 instead.
    EXPECT_EQ(0, error_report("http://" + nobody.Address()));
    // The helper passes the fixture's member, so the member itself is set to null for one call.
    // The check in between is an EXPECT, so even a failure reaches the line that puts the handle
    // back for TearDown to free.
    CURL* keep = handle;
    handle = nullptr;
    EXPECT_EQ(500, error_report(exact));
    handle = keep;
}

// Request compression: gzip and raw deflate bodies with their header; never for an empty body.
TEST_F(PelinorCallsTest, RequestCompression) {
    FleetServer server(root);
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(200, error_report(server.url(), PELINOR_COMPRESS_GZIP));
    EXPECT_EQ(200, error_report(server.url(), PELINOR_COMPRESS_DEFLATE));
    EXPECT_EQ(200, error_report(server.url(), 9));  // other values: none
    HealthCheckRequest hq;
    HealthCheckResponse hr;
    EXPECT_EQ(200,
              RemoteHealthCheck(handle, server.url().c_str(), &hq, &hr, 60, nullptr, PELINOR_COMPRESS_GZIP));
    std::vector<json> log = server.requests();
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ("gzip", log[0]["headers"]["content-encoding"]);
    // A gzip stream begins with the bytes 1f 8b. Raw deflate has no such mark, so for that body
    // the test can only check that the bytes sent differ from the unpacked ones.
    EXPECT_EQ("1f8b", log[0]["raw_hex"].get<std::string>().substr(0, 4));
    EXPECT_EQ("deflate", log[1]["headers"]["content-encoding"]);
    EXPECT_NE(log[1]["raw_hex"], log[1]["body_hex"]);
    EXPECT_FALSE(log[2]["headers"].contains("content-encoding"));
    EXPECT_EQ(log[2]["raw_hex"], log[2]["body_hex"]);
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(log[i].contains("error")) << log[i].dump();
        // The three requests hold the same record, so the uncompressed one at index 2 is the
        // reference that both compressed bodies must unpack to.
        EXPECT_EQ(log[2]["body_hex"], log[i]["body_hex"]);
    }
    EXPECT_FALSE(log[3]["headers"].contains("content-encoding"));
    EXPECT_EQ("", log[3]["raw_hex"]);
    // The empty POST must still announce its length, and header values are logged as text, hence
    // "0" and not a number.
    EXPECT_EQ("0", log[3]["headers"]["content-length"]);
}

// HTTPS against the test CA; a bundle of another CA fails the call as no answer.
TEST_F(PelinorCallsTest, HttpsVerifiesTheServer) {
    FleetServer server(root, true);
    ASSERT_TRUE(server.ready());
    server.scenario({{"/api/initialize", {{{"initialize", initialize_answer()}}}}});
    GetSetupAndCommandResponse r;
    EXPECT_EQ(200, initialize(server.url(), &r));
    GetSetupAndCommandResponse_destroy(&r);

    std::string other = root.host("/sim/other-ca");
    // The running server keeps the certificate of the first CA. Overwriting the root's bundle with
    // this second CA's certificate leaves the client with nothing that vouches for the server.
    ASSERT_TRUE(make_test_ca(other));
    std::ifstream ca(other + "/ca.crt");
    std::stringstream s;
    s << ca.rdbuf();
    root.write("/etc/pki/tls/certs/ca-bundle.crt", s.str());
    curl_easy_cleanup(handle);  // a fresh connection, so the certificate is checked again
    handle = curl_easy_init();
    // The failed handshake counts as no answer, so the result is 0 and not 500.
    EXPECT_EQ(0, initialize(server.url(), &r));
    GetSetupAndCommandResponse_destroy(&r);
    // Still the one request of the first call: the second was given up before any request was sent
    // over the connection.
    EXPECT_EQ(1u, server.requests().size());
}

// No answer in time (no answer: 0), an abort (our own cut, told apart: RPC_CUT), and a server
// URL ending in a slash (kept as it is).
TEST_F(PelinorCallsTest, TimeOutAbortAndUrl) {
    FleetServer server(root);
    ASSERT_TRUE(server.ready());
    // The first request is answered after 3 s, past the 1 s time-out of the first call. The empty
    // object after it gives a plain 200 with no body, which the error report at the end accepts.
    server.scenario({{"*", {{{"delay", 3}}, json::object()}}});
    GetSetupAndCommandResponse r;
    EXPECT_EQ(0, initialize(server.url(), &r, 0, 1));
    GetSetupAndCommandResponse_destroy(&r);
    // Already set when the call starts, so the call must end as cut and not run into its 10 s
    // time-out, which would return 0.
    std::atomic<int> abort{1};
    EXPECT_EQ(RPC_CUT, initialize(server.url(), &r, 0, 10, &abort));
    GetSetupAndCommandResponse_destroy(&r);
    EXPECT_EQ(200, error_report(server.url() + "/"));
    bool seen = false;
    // The call's path is appended to the URL unchanged, so the slash at its end doubles. The whole
    // log is searched, so that the check does not depend on which of the two calls cut short above
    // left an entry.
    for (const json& e : server.requests()) seen = seen || e["target"] == "//api/notifyError";
    // Gathers the targets seen, to be printed if the check fails.
    std::string all;
    for (const json& e : server.requests()) all += e["target"].get<std::string>() + " ";
    EXPECT_TRUE(seen) << all;
}
// A server that reads the request and never answers: the abort flag ends the call while it
// waits, long before its time-out.
TEST_F(PelinorCallsTest, AbortEndsACallWaitingForTheAnswer) {
    FleetServer server(root);
    ASSERT_TRUE(server.ready());
    server.scenario({{"*", {{{"hang", true}}}}});
    std::atomic<int> abort{0};
    std::thread stopper([&] {
        // Waits until the server has logged the request, so the flag rises while the call is
        // waiting for its answer and not while it connects. If no request shows up within the 3000
        // polls, the flag is set all the same, so the call and the join below still come to an
        // end.
        for (int i = 0; i < kHangPolls && server.requests().empty(); ++i) usleep(10000);
        abort = 1;
    });
    const auto t0 = std::chrono::steady_clock::now();
    GetSetupAndCommandResponse r;
    EXPECT_EQ(RPC_CUT, initialize(server.url(), &r, 0, 60, &abort));
    GetSetupAndCommandResponse_destroy(&r);
    // The thread uses server and abort by reference and must end before they go. The check above
    // is an EXPECT so that a failure cannot skip the join: destroying a thread that is still
    // joinable terminates the program.
    stopper.join();
    // Well before the call's own 60 s time-out; generous for a slow host.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    // One entry means that the cut call was not sent a second time.
    EXPECT_EQ(1u, server.requests().size());
}

// Answers past what the largest valid answer needs are refused, compressed or not, announced or
// not; the call fails cleanly with nothing read into the response.
TEST_F(PelinorCallsTest, AnswerPastTheCapIsRefused) {
    FleetServer server(root);
    ASSERT_TRUE(server.ready());
    // One byte past the limit, the smallest body that must be refused. Zeros pack very small, so
    // in the compressed rows the limit can only be hit by counting unpacked bytes. The rows with
    // no_length announce no size, so there the limit must act while the body arrives.
    const long long over = (long long)RPC_ANSWER_MAX + 1;
    const json rows[] = {
        {{"zeros", over}, {"encoding", "gzip"}},
        {{"zeros", over}, {"encoding", "deflate"}, {"no_length", true}},
        {{"zeros", over}},
        {{"zeros", over}, {"no_length", true}},
    };
    for (const json& row : rows) {
        SCOPED_TRACE(row.dump());
        server.scenario({{"*", {row}}});
        GetSetupAndCommandResponse r;
        // A body of zeros that was read whole would be rejected as malformed with 500 too, so the
        // status alone proves nothing; the logged message tells the two apart. The capture is
        // started and ended once per row.
        testing::internal::CaptureStderr();
        EXPECT_EQ(500, initialize(server.url(), &r, 0, 300));  // 21 MB through a sanitizer build is slow
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos,
                  err.find("response over " + std::to_string(RPC_ANSWER_MAX) + " bytes refused"))
            << "refused as too large, not read whole";
        // The helper initialized the record, and the refused answer must leave it that way.
        EXPECT_EQ(0, r.command_count);
        GetSetupAndCommandResponse_destroy(&r);
    }
}
}  // namespace
