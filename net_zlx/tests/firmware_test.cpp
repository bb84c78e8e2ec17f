// Firmware download against the fleet test server: fresh and resumed transfers, the status rules,
// size and digest checks, name checks, a server that cuts the transfer, and the hand-over.
#include "firmware.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "fleet_server_helper.h"
#include "ipc_msg.h"
#include "net_app.h"
#include "net_doubles.h"
#include "raw_image_host.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "transfer_abort.h"

namespace {
using nlohmann::json;

// The recorder's side of the reports: what the download sent to it.
class FakeNotify : public NullNotify {
public:
    std::vector<int> logs;
    std::vector<std::string> upgrades;
    int OnSystemLog(int code, int) override {
        logs.push_back(code);
        return 0;
    }
    int OnFWUpgrade(const char* path) override {
        upgrades.push_back(path);
        return 0;
    }
};

class FakeFirmwareHost : public IFirmwareHost {
public:
    int successes = 0;
    std::vector<int> confirmed;
    int confirm_result = 0;
    void NetworkSuccess() override { successes++; }
    int CommandComplete(pelinor_cmd_e code) override {
        confirmed.push_back(code);
        return confirm_result;
    }
};

std::string make_image(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 0x12345678;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 24);
    }
    return s;
}

std::string md5_of(const std::string& s) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return std::string((const char*)d, 16);
}

constexpr const char* kName = "2.1.7.img";
constexpr const char* kFinal = "/tmp/network/2.1.7.img";

class FirmwareDownload : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdirs("/tmp/network/work");
        ASSERT_TRUE(server.ready());
        image = make_image(20000);
        image_path = root.host("/sim/image.bin");
        root.write("/sim/image.bin", image);
        digest = md5_of(image);
    }
    // An offer as the server's command 1 carries it.
    pelinor_firmware offer(const char* name, int size) {
        name_buf = name;
        url = server.url() + "/fw/" + std::string(kName);
        pelinor_firmware fw;
        fw.name = &name_buf[0];
        fw.size = size;
        fw.md5_length = 16;
        fw.md5 = &digest[0];
        fw.url = &url[0];
        return fw;
    }
    // Answers to the image's GETs, in turn.
    void serve(const std::vector<json>& answers) {
        server.scenario({{"/fw/" + std::string(kName), json(answers)}});
    }
    json image_answer(json extra = json::object()) {
        extra["image_file"] = image_path;
        return extra;
    }
    std::vector<json> gets() const {
        std::vector<json> out;
        for (auto& r : server.requests())
            if (r["method"] == "GET") out.push_back(r);
        return out;
    }
    int download(pelinor_firmware& fw) { return DownloadFirmware(&fw, &host, &notify, 30); }
    // A partial file left by an earlier try of the offered image (with its identity).
    void write_partial(const std::string& bytes) {
        char hex[33];
        firmware_md5_hex(reinterpret_cast<const unsigned char*>(digest.data()), hex);
        root.write("/tmp/network/fw.bin", bytes);
        root.write(FIRMWARE_PARTIAL_ID_PATH, firmware_partial_identity(kName, (long)image.size(), hex));
    }

    TempRoot root;
    FleetServer server{root};
    FakeFirmwareHost host;
    FakeNotify notify;
    std::string image, image_path, digest, name_buf, url;
};

TEST(FirmwareRules, ResumePointKeepsWholeBlocksAndFetchesOneAgain) {
    const long cases[][2] = {{0, 0},       {1, 0},       {4096, 0},    {4097, 0},    {8190, 0},
                             {8191, 4096}, {10000, 4096}, {12287, 8192}, {16384, 12288}};
    for (auto& c : cases) EXPECT_EQ(firmware_resume_point(c[0]), c[1]) << c[0];
}

TEST(FirmwareRules, OnlyPlainFileNamesAreTaken) {
    for (const char* ok : {"2.1.7.img", ".hidden.img", "...", "a b.img"}) EXPECT_TRUE(firmware_name_ok(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b.img", "../x.img", "/etc/passwd", "x\n.img", "x\r", "x\x1b[0m", "x\x7f"})
        EXPECT_FALSE(firmware_name_ok(bad)) << bad;
    EXPECT_FALSE(firmware_name_ok(nullptr));
}

TEST(FirmwareRules, StatusLineDecidesWhetherTheBodyIsStored) {
    CLogCapture log;
    struct {
        const char* line;
        long resume;
        bool writing;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n", 0, true},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 4096-19999/20000\r\n", 4096, true},
        {"HTTP/1.1 206 Partial\r\ncontent-range:bytes 4096-8191/*\r\n", 4096, true},
        {"HTTP/1.1 200 OK\r\ncontent-length: 20000\r\n", 4096, true},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-19999/20000\r\n", 0, false},
        // A 206 is stored only from the byte asked, which its range must say.
        {"HTTP/1.1 206 Partial\r\n", 4096, false},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-19999/20000\r\n", 4096, false},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 8192-19999/20000\r\n", 4096, false},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes -4096-19999/20000\r\n", 4096, false},
        {"HTTP/1.1 206 Partial\r\nContent-Range: items 4096-19999/20000\r\n", 4096, false},
        // A 200 without a length from byte 0 (chunked, or ended by the close) is stored; its size
        // is judged at its end.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", 0, true},
        {"HTTP/1.1 404 Not Found\r\n", 0, false},
        {"HTTP/1.1 nonsense\r\n", 0, false},
        // A 200 is the image only when it is as long as the image (a portal's page is not).
        {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n", 4096, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n", 0, false},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 4096, false},
    };
    for (auto& c : cases) {
        firmware_transfer t;
        firmware_transfer_init(&t, -1, c.resume, 20000, false);
        t.writing = !c.writing;
        std::string lines = c.line;
        for (size_t at = 0; at < lines.size();) {
            size_t end = lines.find('\n', at);
            end = end == std::string::npos ? lines.size() : end + 1;
            std::string line = lines.substr(at, end - at);
            EXPECT_EQ(firmware_header_callback(&line[0], 1, line.size(), &t), line.size());
            at = end;
        }
        EXPECT_EQ(t.writing, c.writing) << c.line << " at " << c.resume;
        EXPECT_EQ(firmware_answer_stored(&t, t.status), c.writing) << c.line << " at " << c.resume;
    }
    EXPECT_TRUE(log.Contains("http status parsing error: HTTP/1.1 nonsense"));
    // Other header lines leave the decision alone.
    firmware_transfer t;
    memset(&t, 0, sizeof t);
    t.writing = true;
    std::string other = "Content-Length: 5\r\n";
    firmware_header_callback(&other[0], 1, other.size(), &t);
    EXPECT_TRUE(t.writing);
}

TEST_F(FirmwareDownload, FreshImageIsFetchedWholeCheckedAndHandedOver) {
    serve({image_answer()});
    pelinor_firmware fw = offer(kName, (int)image.size());
    ASSERT_EQ(download(fw), 0);

    auto g = gets();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_FALSE(g[0]["headers"].contains("range"));
    EXPECT_EQ(g[0]["headers"]["user-agent"], "zlx_api/1.0");
    EXPECT_EQ(root.read(kFinal), image);
    EXPECT_FALSE(root.exists("/tmp/network/fw.bin"));
    EXPECT_EQ(host.successes, 1);
    EXPECT_EQ(host.confirmed, std::vector<int>{1});
    EXPECT_EQ(notify.logs, std::vector<int>{IPC_LOG_NETWORK_ACTIVE});
    EXPECT_EQ(notify.upgrades, std::vector<std::string>{kFinal});
}

TEST_F(FirmwareDownload, PartialFileResumesFromItsLastWholeBlock) {
    struct {
        size_t have;
        long from;  // 0: no range asked
    } cases[] = {{4096, 0}, {10000, 4096}, {16385, 12288}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.have);
        // The partial file holds the image's first bytes, then (past the resume point) rubbish
        // that must be fetched again.
        std::string partial = image.substr(0, c.have);
        for (size_t i = (size_t)c.from + 1; i < partial.size(); i += 7) partial[i] ^= 0x5a;
        write_partial(partial);
        notify.upgrades.clear();
        const size_t before = gets().size();
        serve({image_answer()});
        pelinor_firmware fw = offer(kName, (int)image.size());
        ASSERT_EQ(download(fw), 0);
        auto g = gets();
        ASSERT_EQ(g.size(), before + 1);
        if (c.from == 0) {
            EXPECT_FALSE(g.back()["headers"].contains("range"));
            EXPECT_EQ(g.back()["status"], 200);
        } else {
            EXPECT_EQ(g.back()["headers"]["range"], "bytes=" + std::to_string(c.from) + "-");
            EXPECT_EQ(g.back()["status"], 206);
        }
        EXPECT_EQ(root.read(kFinal), image);
        EXPECT_EQ(notify.upgrades.size(), 1u);
    }
}

TEST_F(FirmwareDownload, CutTransferKeepsThePartialFileAndTheNextAttemptResumes) {
    serve({image_answer({{"cut_after", 9000}}), image_answer()});
    pelinor_firmware fw = offer(kName, (int)image.size());
    EXPECT_EQ(download(fw), 1);
    EXPECT_TRUE(notify.upgrades.empty());
    EXPECT_TRUE(host.confirmed.empty());
    EXPECT_EQ(root.read("/tmp/network/fw.bin"), image.substr(0, 9000));

    // The same offer at the next step: from 4096, one block given up.
    EXPECT_EQ(download(fw), 0);
    auto g = gets();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1]["headers"]["range"], "bytes=4096-");
    EXPECT_EQ(root.read(kFinal), image);
    EXPECT_EQ(host.successes, 1);
    EXPECT_EQ(notify.upgrades, std::vector<std::string>{kFinal});
}

// A partial whose identity cannot be read for a passing fault stays, and the try is skipped
// without a request or a verdict; once the fault clears the next try resumes it.
TEST_F(FirmwareDownload, PartialWhoseIdentityCannotBeReadIsKeptAndTheTrySkipped) {
    write_partial(image.substr(0, 9000));
    serve({image_answer()});
    sim_fault_reset();
    sim_fault_fail_opens(FIRMWARE_PARTIAL_ID_PATH, EIO, -1);
    pelinor_firmware fw = offer(kName, (int)image.size());
    EXPECT_EQ(download(fw), 1);
    EXPECT_TRUE(gets().empty());
    EXPECT_EQ(root.read("/tmp/network/fw.bin"), image.substr(0, 9000));
    EXPECT_EQ(host.successes, 0);
    sim_fault_clear_path_faults();
    sim_fault_disable();
    ASSERT_EQ(download(fw), 0);
    auto g = gets();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0]["headers"]["range"], "bytes=4096-");
    EXPECT_EQ(root.read(kFinal), image);
}

// A transfer our own stop or ignition off cut is a broken one whose partial stays.
TEST_F(FirmwareDownload, AbortedTransferIsABrokenOne) {
    for (int flag : {TRANSFER_STOP, TRANSFER_OFF_CUT}) {
        SCOPED_TRACE(flag);
        serve({image_answer()});
        write_partial(image.substr(0, 9000));
        std::atomic<int> abort{flag};
        pelinor_firmware fw = offer(kName, (int)image.size());
        EXPECT_EQ(DownloadFirmware(&fw, &host, &notify, 30, &abort), 1);
        EXPECT_TRUE(root.exists("/tmp/network/fw.bin"));
        EXPECT_TRUE(notify.upgrades.empty());
    }
}

// An error answer of the image host (a 503, a 404 with a page, a 206 to a plain request, a 200
// of another image, whose long body is not read to its end) stores nothing and leaves the partial
// as it was, for the next try to resume; a whole image (200) to a ranged request is the image from
// byte 0, taken in that very try.
TEST_F(FirmwareDownload, AnswerOfTheWrongKindKeepsThePartialAndAWholeAnswerRestarts) {
    CLogCapture log;
    root.write("/sim/other.bin", make_image(4 * 1024 * 1024));
    struct {
        const char* what;
        size_t have;
        json answer;
        long status;
        int result;
    } cases[] = {
        {"200 to a ranged request", 10000, image_answer({{"ignore_range", true}}), 200, 0},
        {"206 to a plain request", 0, image_answer({{"always_partial", true}}), 206, 1},
        {"404 with a body", 10000, image_answer({{"status", 404}}), 404, 1},
        {"503 with a body", 10000, image_answer({{"status", 503}}), 503, 1},
        {"200 of another image", 10000, json{{"status", 200}, {"image_file", root.host("/sim/other.bin")}},
         200, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(root.host(kFinal).c_str());
        write_partial(image.substr(0, c.have));
        notify.upgrades.clear();
        serve({c.answer});
        const size_t before = gets().size();
        pelinor_firmware fw = offer(kName, (int)image.size());
        EXPECT_EQ(download(fw), c.result);
        auto g = gets();
        ASSERT_EQ(g.size(), before + 1);
        EXPECT_EQ(g.back()["status"], c.status);
        if (c.result == 0) {
            EXPECT_EQ(g.back()["headers"]["range"], "bytes=4096-");
            EXPECT_EQ(root.read(kFinal), image);
            EXPECT_EQ(notify.upgrades, std::vector<std::string>{kFinal});
        } else {
            EXPECT_EQ(root.read("/tmp/network/fw.bin"), image.substr(0, c.have));
            EXPECT_FALSE(root.exists(kFinal));
            EXPECT_TRUE(notify.upgrades.empty());
            EXPECT_TRUE(log.Contains("invalid response code " + std::to_string(c.status)));
        }
    }
}

// A proxy's or captive portal's page sent as a 200 to a ranged request is no image from byte 0:
// the partial of 10,000 bytes must not be cut to the page and the offer dropped.
TEST_F(FirmwareDownload, PortalPageAs200ToARangedRequestKeepsThePartial) {
    const std::string page = "<html>Your data plan has run out</html>";
    std::string hex;
    for (unsigned char ch : page) {
        char b[3];
        snprintf(b, sizeof b, "%02x", ch);
        hex += b;
    }
    write_partial(image.substr(0, 10000));
    serve({json{{"status", 200}, {"image_hex", hex}}});
    pelinor_firmware fw = offer(kName, (int)image.size());
    EXPECT_EQ(download(fw), 1);
    EXPECT_EQ(root.read("/tmp/network/fw.bin"), image.substr(0, 10000));
}

// Answers judged by their framing and range. From byte 0, a 200 is the image whatever its framing
// (a length, chunked, ended by the close); one of another size (a portal's page sent chunked) is
// an error answer that empties the file, a try that counts, never a drop at once. Resumed, a 206
// is stored only from the byte asked (its Content-Range says so); a 206 that ends cleanly before
// the image's end is progress, and the next try resumes after it.
TEST_F(FirmwareDownload, AnswersAreJudgedByTheirFramingAndRange) {
    CLogCapture log;
    const std::string page(2048, 'p');
    using A = RawImageHost::Answer;
    const A sized = [&](long) { return RawImageHost::Sized(200, image); };
    const A chunked = [&](long) { return RawImageHost::Chunked(200, image); };
    const A closed = [&](long) { return RawImageHost::CloseDelimited(200, image); };
    const A page_chunked = [&](long) { return RawImageHost::Chunked(200, page); };
    const A longer_chunked = [&](long) { return RawImageHost::Chunked(200, image + "tail"); };
    // (A request without a range is answered as one from byte 0.)
    const A from_asked = [&](long r) { return RawImageHost::Partial(image, std::max(r, 0L), (long)image.size()); };
    const A from_zero = [&](long) { return RawImageHost::Partial(image, 0, (long)image.size()); };
    const A no_range = [&](long r) { return RawImageHost::Sized(206, image.substr((size_t)std::max(r, 0L))); };
    const A piece = [&](long r) { return RawImageHost::Partial(image, std::max(r, 0L), 15000); };
    // A range to the image's end whose body the close ends at byte 15000.
    const A cut_by_close = [&](long r) {
        const std::string range = "Content-Range: bytes " + std::to_string(r) + "-" +
                                  std::to_string(image.size() - 1) + "/" + std::to_string(image.size()) + "\r\n";
        return "HTTP/1.1 206 Partial Content\r\nConnection: close\r\n" + range + "\r\n" +
               image.substr((size_t)r, (size_t)(15000 - r));
    };
    struct Row {
        const char* what;
        size_t have;                 // bytes of the image in the partial file before
        std::vector<A> answers;      // in turn
        std::vector<int> results;    // of the tries, in turn
        std::vector<long> ranges;    // asked by the tries (-1: none)
        long partial_after;          // bytes of the image left in the partial (-1: installed)
    } rows[] = {
        {"from 0, 200 with its length", 0, {sized}, {0}, {-1}, -1},
        {"from 0, chunked image", 0, {chunked}, {0}, {-1}, -1},
        {"from 0, image ended by the close", 0, {closed}, {0}, {-1}, -1},
        {"from 0, chunked 2 KB page: three counted tries", 0, {page_chunked}, {1, 1, -1}, {-1, -1, -1}, -2},
        {"from 0, chunked body longer than the image", 0, {longer_chunked}, {1}, {-1}, 0},
        {"resumed, 206 from the offset", 10000, {from_asked}, {0}, {4096}, -1},
        {"resumed, 206 from 0 with the whole image", 10000, {from_zero}, {1}, {4096}, 10000},
        {"resumed, 206 without its range", 10000, {no_range}, {1}, {4096}, 10000},
        {"resumed, 206 of one piece, then the rest", 10000, {piece, from_asked}, {1, 0}, {4096, 8192}, -1},
        {"resumed, 206 ended by the close short of its range, then the rest", 10000, {cut_by_close, from_asked},
         {1, 0}, {4096, 8192}, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(root.host(kFinal).c_str());
        ::unlink(root.host("/tmp/network/fw.bin").c_str());
        ::unlink(root.host(FIRMWARE_PARTIAL_ID_PATH).c_str());
        if (row.have) write_partial(image.substr(0, row.have));
        notify.upgrades.clear();
        RawImageHost peer(row.answers);
        ASSERT_TRUE(peer.Ready());
        pelinor_firmware fw = offer(kName, (int)image.size());
        const std::string peer_url = peer.Url("/fw/" + std::string(kName));
        fw.url = const_cast<char*>(peer_url.c_str());
        firmware_offer_tries tries;
        firmware_offer_reset(&tries);
        std::vector<int> results;
        for (size_t i = 0; i < row.results.size(); i++) {
            firmware_offer_server_status(&tries, 200);  // the fleet server answers between tries
            results.push_back(DownloadFirmware(&fw, &host, &notify, 30, nullptr, &tries));
            if (i + 1 < row.results.size() && row.results[i] == 1 && row.partial_after == -2) {
                EXPECT_EQ("", root.read("/tmp/network/fw.bin")) << "emptied";
            }
        }
        EXPECT_EQ(row.results, results);
        EXPECT_EQ(row.ranges, peer.Ranges());
        if (row.partial_after == -1) {
            EXPECT_EQ(image, root.read(kFinal));
            EXPECT_EQ(std::vector<std::string>{kFinal}, notify.upgrades);
            EXPECT_FALSE(root.exists("/tmp/network/fw.bin"));
        } else {
            EXPECT_FALSE(root.exists(kFinal));
            EXPECT_TRUE(notify.upgrades.empty());
            if (row.partial_after == -2) {
                EXPECT_FALSE(root.exists("/tmp/network/fw.bin")) << "dropped with its partial";
            } else {
                EXPECT_EQ(image.substr(0, (size_t)row.partial_after), root.read("/tmp/network/fw.bin"));
            }
        }
    }
}

// A host that ignores ranges, its first answer cut at 40 KB: it answers the resumed (ranged) try
// with the image from byte 0, streamed without a length or as "206 bytes 0-N/N". Its body is the
// partial's first bytes: the next try asks from byte 0 and the image is installed. A portal's page
// in the same form is no such answer: the tries go on resuming.
TEST_F(FirmwareDownload, HostThatIgnoresRangesIsAskedFromByteZero) {
    image = make_image(100000);
    digest = md5_of(image);
    using A = RawImageHost::Answer;
    const A cut_at_40k = [&](long) {
        const std::string full = RawImageHost::Chunked(200, image);  // 1,000-byte chunks of 1,007
        return full.substr(0, full.find("\r\n\r\n") + 4 + 40 * 1007);
    };
    const A streamed = [&](long) { return RawImageHost::Chunked(200, image); };
    const A closed = [&](long) { return RawImageHost::CloseDelimited(200, image); };
    const A whole_206 = [&](long) { return RawImageHost::Partial(image, 0, (long)image.size()); };
    const A page = [&](long) { return RawImageHost::Chunked(200, std::string(2048, 'p')); };
    const A from_asked = [&](long r) { return RawImageHost::Partial(image, std::max(r, 0L), (long)image.size()); };
    struct Row {
        const char* what;
        std::vector<A> answers;
        std::vector<int> results;
        std::vector<long> ranges;
    } rows[] = {
        {"chunked, ranges ignored", {cut_at_40k, streamed}, {1, 1, 0}, {-1, 32768, -1}},
        {"ended by the close, ranges ignored", {cut_at_40k, closed}, {1, 1, 0}, {-1, 32768, -1}},
        {"206 bytes 0-N/N to every range", {cut_at_40k, whole_206}, {1, 1, 0}, {-1, 32768, -1}},
        {"a portal's page, then the range", {cut_at_40k, page, from_asked}, {1, 1, 0}, {-1, 32768, 32768}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(root.host(kFinal).c_str());
        ::unlink(root.host("/tmp/network/fw.bin").c_str());
        ::unlink(root.host(FIRMWARE_PARTIAL_ID_PATH).c_str());
        notify.upgrades.clear();
        RawImageHost peer(row.answers);
        ASSERT_TRUE(peer.Ready());
        pelinor_firmware fw = offer(kName, (int)image.size());
        const std::string peer_url = peer.Url("/fw/" + std::string(kName));
        fw.url = const_cast<char*>(peer_url.c_str());
        firmware_offer_tries tries;
        firmware_offer_reset(&tries);
        std::vector<int> results;
        for (size_t i = 0; i < row.results.size(); i++) {
            firmware_offer_server_status(&tries, 200);  // the fleet server answers between tries
            results.push_back(DownloadFirmware(&fw, &host, &notify, 30, nullptr, &tries));
        }
        EXPECT_EQ(row.results, results);
        EXPECT_EQ(row.ranges, peer.Ranges());
        EXPECT_EQ(image, root.read(kFinal));
        EXPECT_EQ(std::vector<std::string>{kFinal}, notify.upgrades);
    }
}

TEST_F(FirmwareDownload, SizeOrDigestMismatchDeletesTheImage) {
    CLogCapture log;
    struct {
        const char* what;
        int size;
        bool bad_digest;
        const char* logged;
    } cases[] = {
        {"offer larger than the image", 20001, false, "download fw size is diff. 20000 != 20001"},
        {"offer smaller than the image", 19999, false, "download fw size is big."},
        {"digest differs", 20000, true, "invalid crc error"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve({image_answer()});
        pelinor_firmware fw = offer(kName, c.size);
        std::string wrong = digest;
        wrong[5] ^= 1;
        if (c.bad_digest) fw.md5 = &wrong[0];
        if (c.size != (int)image.size()) {
            // A 200 of another length is no image at all: the size is checked on a resumed one.
            char hex[33];
            firmware_md5_hex(reinterpret_cast<const unsigned char*>(digest.data()), hex);
            root.write("/tmp/network/fw.bin", image.substr(0, 10000));
            root.write(FIRMWARE_PARTIAL_ID_PATH, firmware_partial_identity(kName, c.size, hex));
        }
        EXPECT_EQ(download(fw), -1);
        EXPECT_FALSE(root.exists("/tmp/network/fw.bin"));
        EXPECT_FALSE(root.exists(kFinal));
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    EXPECT_TRUE(notify.upgrades.empty());
    EXPECT_TRUE(host.confirmed.empty());
}

TEST_F(FirmwareDownload, UnsafeNamesAreRefusedBeforeAnyTransfer) {
    serve({image_answer()});
    root.write("/tmp/network/fw.bin", image.substr(0, 5000));
    for (const char* bad : {"../2.1.7.img", "sub/2.1.7.img", "..", ".", "", "2.1.7\n.img", "2.1.7\x01.img"}) {
        pelinor_firmware fw = offer(bad, (int)image.size());
        EXPECT_EQ(download(fw), -1) << bad;
    }
    EXPECT_TRUE(gets().empty());
    EXPECT_TRUE(notify.upgrades.empty());
    EXPECT_FALSE(root.exists("/tmp/2.1.7.img"));
}

// The offered size is what bounds the body written to the card: an offer whose size is not
// above 0, or above the largest image, is dropped before any request.
TEST_F(FirmwareDownload, OfferSizesThatBoundNothingAreRefusedBeforeAnyTransfer) {
    CLogCapture log;
    image = make_image(64 * 1024);
    root.write("/sim/image.bin", image);
    serve({image_answer()});
    for (long size : {-1L, 0L, FIRMWARE_IMAGE_MAX + 1}) {
        SCOPED_TRACE(size);
        pelinor_firmware fw = offer(kName, (int)size);
        EXPECT_EQ(-1, download(fw));
        EXPECT_TRUE(log.Contains("invalid firmware size " + std::to_string((int)size) + ", offer dropped"))
            << log.Text();
    }
    EXPECT_TRUE(gets().empty());
    EXPECT_FALSE(root.exists("/tmp/network/fw.bin"));
    EXPECT_TRUE(notify.upgrades.empty());
    // Even a transfer started with no size stores nothing of its body.
    firmware_transfer t;
    firmware_transfer_init(&t, -1, 0, -1, false);
    t.writing = true;
    char body[16] = {0};
    EXPECT_EQ(0u, firmware_write_callback(body, 1, sizeof body, &t));
    EXPECT_TRUE(t.oversize);
}

TEST_F(FirmwareDownload, PartialFileThatIsALinkIsNotFollowed) {
    serve({image_answer()});
    root.write("/tmp/victim", "keep me");
    ASSERT_EQ(symlink(root.host("/tmp/victim").c_str(), root.host("/tmp/network/fw.bin").c_str()), 0);
    pelinor_firmware fw = offer(kName, (int)image.size());
    EXPECT_EQ(download(fw), -1);
    EXPECT_EQ(root.read("/tmp/victim"), "keep me");
    EXPECT_TRUE(gets().empty());
}

// A confirmation the server did not take is reported as a network error; one our own stop cut
// is no verdict and reports nothing. The image is handed over either way.
TEST_F(FirmwareDownload, FailedConfirmationStillHandsTheImageOver) {
    struct {
        int result;
        std::vector<int> logs;
    } rows[] = {{-1, {IPC_LOG_NETWORK_ACTIVE, IPC_LOG_NETWORK_ERROR}}, {RPC_CUT, {IPC_LOG_NETWORK_ACTIVE}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.result);
        bsp_unlink(kFinal);
        notify.logs.clear();
        notify.upgrades.clear();
        host.confirmed.clear();
        serve({image_answer()});
        host.confirm_result = row.result;
        pelinor_firmware fw = offer(kName, (int)image.size());
        EXPECT_EQ(download(fw), 0);
        EXPECT_EQ(host.confirmed, std::vector<int>{1});
        EXPECT_EQ(notify.logs, row.logs);
        EXPECT_EQ(notify.upgrades, std::vector<std::string>{kFinal});
    }
}

TEST(FirmwareDownloadTls, VerifiedServerServesTheImage) {
    TempRoot root;
    root.mkdirs("/tmp/network");
    FleetServer server(root, true);
    ASSERT_TRUE(server.ready());
    std::string image = make_image(7000), digest = md5_of(image);
    root.write("/sim/image.bin", image);
    server.scenario({{"/fw/a.img", json::array({{{"image_file", root.host("/sim/image.bin")}}})}});
    std::string name = "a.img", url = server.url() + "/fw/a.img";
    pelinor_firmware fw{&name[0], (int)image.size(), 16, &digest[0], &url[0]};
    FakeFirmwareHost host;
    FakeNotify notify;
    EXPECT_EQ(DownloadFirmware(&fw, &host, &notify, 30), 0);
    EXPECT_EQ(root.read("/tmp/network/a.img"), image);

    // Without the test CA in the bundle the server is not trusted: nothing is stored.
    root.write("/etc/pki/tls/certs/ca-bundle.crt", "");
    name = "b.img";
    EXPECT_EQ(DownloadFirmware(&fw, &host, &notify, 30), 1);
    EXPECT_FALSE(root.exists("/tmp/network/b.img"));
    EXPECT_EQ(notify.upgrades.size(), 1u);
}

}  // namespace
