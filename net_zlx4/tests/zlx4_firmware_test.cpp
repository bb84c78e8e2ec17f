// Firmware download of the v4 client against a loopback image host (sim/fleet_server.py's GET
// side): fresh and resumed transfers, the answers that restart, keep or drop the partial file,
// the length and digest checks with their completions, and offers refused before any transfer.
#include "zlx4_firmware.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "firmware_fetch.h"
#include "ipc_msg.h"
#include "net_app.h"
#include "net_doubles.h"
#include "raw_image_host.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "test_peers.h"
#include "transfer_abort.h"

namespace {
using nlohmann::json;
using zlx4::CMDDATA_DOWNLOADFW;

// The recorder's side: what the download reported to it.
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

using Completion = std::tuple<int, int, int, std::string>;  // cmd, seq, result, message

class FakeHost : public zlx4::IFirmwareHost {
public:
    int drops = 0, successes = 0;
    std::vector<Completion> completions;
    void DropOrdinaryNotices() override { drops++; }
    void NetworkSuccess() override { successes++; }
    int CommandComplete(int cmd, int seq, int result, const char* message) override {
        completions.emplace_back(cmd, seq, result, message ? message : "(null)");
        return 0;
    }
};

// The image host: serves files with byte ranges, and on request cuts the body, ignores the
// range, answers 206 to a plain request or a fixed status. Every GET is logged.
class ImageHost {
public:
    explicit ImageHost(const TempRoot& root)
        : m_log(root.host("/sim/host.log")), m_scenario(root.host("/sim/host_scenario.json")) {
        root.mkdirs("/sim");
        Serve(json::object());
        std::string line;
        m_pid = spawn_peer({"/usr/bin/python3", test_source_path("sim/fleet_server.py"), "--log", m_log, "--scenario",
                            m_scenario},
                           &line);
        if (line.compare(0, 6, "READY ") == 0) m_port = atoi(line.c_str() + 6);
    }
    ~ImageHost() { stop_peer(m_pid); }
    bool Ready() const { return m_port > 0; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // Answers per path, taken in turn.
    void Serve(const json& answers) const {
        const std::string tmp = m_scenario + ".tmp";
        std::ofstream(tmp) << answers.dump();
        rename(tmp.c_str(), m_scenario.c_str());
    }
    std::vector<json> Gets() const {
        std::vector<json> out;
        std::ifstream f(m_log);
        std::string line;
        while (std::getline(f, line))
            if (!line.empty()) {
                json j = json::parse(line);
                if (j["method"] == "GET") out.push_back(j);
            }
        return out;
    }

private:
    std::string m_log, m_scenario;
    pid_t m_pid = -1;
    int m_port = 0;
};

std::string make_image(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 0x9e3779b9;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 24);
    }
    return s;
}

std::string md5_hex(const std::string& s) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    char out[33];
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

constexpr const char* kPath = "/fw/V1.2.4.bin";
constexpr const char* kFwWork = "/tmp/network/fw.bin";
constexpr const char* kFinal = "/tmp/network/V1.2.4.bin";
constexpr int kSeq = 77;

class Zlx4Firmware : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdirs("/tmp/network/work");
        ASSERT_TRUE(host.Ready());
        image = make_image(20000);
        root.write("/sim/image.bin", image);
        offer("V1.2.4.bin", (int)image.size(), md5_hex(image));
    }
    void offer(const std::string& name, int size, const std::string& md5, const std::string& url = "") {
        m_name = name;
        m_md5 = md5;
        m_url = url.empty() ? host.Url(kPath) : url;
        fw.name = &m_name[0];
        fw.url = &m_url[0];
        fw.md5 = &m_md5[0];
        fw.size = size;
    }
    json image_answer(json extra = json::object()) const {
        extra["image_file"] = root.host("/sim/image.bin");
        return extra;
    }
    void serve(const std::vector<json>& answers) const { host.Serve({{kPath, answers}}); }
    int download(std::atomic<int>* cancel = nullptr) {
        return zlx4::DownloadFirmware(fw, kSeq, 30, 0, &fw_host, &notify, cancel);
    }
    // Partial file: the image's first `n` bytes, spoiled from `spoil_from` on so that only a
    // download that fetches those bytes again ends with the right image.
    void leave_partial(size_t n, size_t spoil_from) const {
        std::string p = n <= image.size() ? image.substr(0, n) : image + std::string(n - image.size(), 'x');
        for (size_t i = spoil_from; i < p.size(); i += 5) p[i] ^= 0x5a;
        root.write(kFwWork, p);
        root.write(FIRMWARE_PARTIAL_ID_PATH, firmware_partial_identity(fw.name, fw.size, fw.md5));
    }
    void expect_accepted() const {
        EXPECT_EQ(root.read(kFinal), image);
        EXPECT_FALSE(root.exists(kFwWork));
        EXPECT_EQ(fw_host.completions.back(), Completion(zlx4::DOWNLOADFW, kSeq, 0, "OK"));
        ASSERT_FALSE(notify.upgrades.empty());
        EXPECT_EQ(notify.upgrades.back(), kFinal);
    }

    TempRoot root;
    ImageHost host{root};
    FakeHost fw_host;
    FakeNotify notify;
    CMDDATA_DOWNLOADFW fw{};
    std::string image, m_name, m_md5, m_url;
};

TEST_F(Zlx4Firmware, FreshImageWithoutRangeIsCheckedAndHandedOverAndTheDigestCaseIsIgnored) {
    serve({image_answer()});
    offer("V1.2.4.bin", (int)image.size(), upper(md5_hex(image)));
    ASSERT_EQ(download(), 0);

    auto g = host.Gets();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_FALSE(g[0]["headers"].contains("range"));
    EXPECT_EQ(g[0]["headers"]["user-agent"], "zlx_api/1.0");
    expect_accepted();
    EXPECT_EQ(fw_host.completions.size(), 1u);
    EXPECT_EQ(fw_host.drops, 1);
    EXPECT_EQ(fw_host.successes, 1);
    EXPECT_EQ(notify.logs, std::vector<int>{IPC_LOG_NETWORK_ACTIVE});
}

TEST_F(Zlx4Firmware, PartialFileResumesFromAWholeBlockOrRestartsOnAWholeAnswer) {
    CLogCapture log;
    struct {
        const char* what;
        size_t have;
        size_t spoil_from;  // bytes from here on are wrong in the partial file
        json answer;
        long range;  // asked range start, -1 none
        int status;
        const char* logged;
    } cases[] = {
        {"one block: no range", 4096, 0, image_answer(), -1, 200, nullptr},
        {"resume at 4096", 10000, 4096, image_answer(), 4096, 206, "Partial HTTP File Transfer mode!"},
        {"resume at 12288", 16385, 12288, image_answer(), 12288, 206, nullptr},
        {"leftover longer than the image", 25000, 0, image_answer(), -1, 200, "invalid data. truncate zero."},
        {"200 to a range restarts at 0", 10000, 0, image_answer({{"ignore_range", true}}), 4096, 200,
         "already downloaded size(4096). now truncate zero.!"},
        {"206 to a plain request writes from 0", 0, 0, image_answer({{"always_partial", true}}), -1, 206, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        if (c.have)
            leave_partial(c.have, c.spoil_from);
        else
            root.write(kFwWork, "");
        serve({c.answer});
        const size_t before = host.Gets().size();
        ASSERT_EQ(download(), 0);
        auto g = host.Gets();
        ASSERT_EQ(g.size(), before + 1);
        if (c.range < 0)
            EXPECT_FALSE(g.back()["headers"].contains("range"));
        else
            EXPECT_EQ(g.back()["headers"]["range"], "bytes=" + std::to_string(c.range) + "-");
        EXPECT_EQ(g.back()["status"], c.status);
        expect_accepted();
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        }
        bsp_unlink(kFinal);
    }
}

// Answers judged by their framing and range. From byte 0, a 200 is the image whatever its framing
// (a length, chunked, ended by the close); one of another size (a portal's page sent chunked) is
// an error answer that empties the file, a try that counts ("Download fail" at the third), never
// "Size invalid" at once. Resumed, a 206 is stored only from the byte asked (its Content-Range
// says so); a 206 that ends cleanly before the image's end is progress, resumed at the next try.
TEST_F(Zlx4Firmware, AnswersAreJudgedByTheirFramingAndRange) {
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
        long partial_after;          // bytes of the image left in the partial (-1: installed, -2: dropped)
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
        bsp_unlink(kFinal);
        bsp_unlink(kFwWork);
        bsp_unlink(FIRMWARE_PARTIAL_ID_PATH);
        if (row.have) leave_partial(row.have, row.have);
        notify.upgrades.clear();
        fw_host.completions.clear();
        RawImageHost peer(row.answers);
        ASSERT_TRUE(peer.Ready());
        offer("V1.2.4.bin", (int)image.size(), md5_hex(image), peer.Url(kPath));
        firmware_offer_tries tries;
        firmware_offer_reset(&tries);
        std::vector<int> results;
        for (size_t i = 0; i < row.results.size(); i++) {
            firmware_offer_server_status(&tries, 200);  // the fleet server answers between tries
            results.push_back(zlx4::DownloadFirmware(fw, kSeq, 30, 0, &fw_host, &notify, nullptr, &tries));
            if (i + 1 < row.results.size() && row.results[i] == 1 && row.partial_after == -2) {
                EXPECT_EQ("", root.read(kFwWork)) << "emptied";
            }
        }
        EXPECT_EQ(row.results, results);
        EXPECT_EQ(row.ranges, peer.Ranges());
        if (row.partial_after == -1) {
            if (fw_host.completions.empty())
                ADD_FAILURE() << "not accepted";
            else
                expect_accepted();
        } else {
            EXPECT_FALSE(root.exists(kFinal));
            EXPECT_TRUE(notify.upgrades.empty());
            if (row.partial_after == -2) {
                EXPECT_FALSE(root.exists(kFwWork)) << "dropped with its partial";
                ASSERT_EQ(1u, fw_host.completions.size());
                EXPECT_EQ(Completion(zlx4::DOWNLOADFW, kSeq, 255, "Download fail"), fw_host.completions.back());
            } else {
                EXPECT_EQ(image.substr(0, (size_t)row.partial_after), root.read(kFwWork));
                EXPECT_TRUE(fw_host.completions.empty());
            }
        }
    }
}

// A host that ignores ranges, its first answer cut at 40 KB: the resumed try's answer is the
// image from byte 0 (streamed without a length, or "206 bytes 0-N/N"), so the next try asks from
// byte 0 and the image is installed rather than the offer dropped with 255.
TEST_F(Zlx4Firmware, HostThatIgnoresRangesIsAskedFromByteZero) {
    image = make_image(100000);
    using A = RawImageHost::Answer;
    const A cut_at_40k = [&](long) {
        const std::string full = RawImageHost::Chunked(200, image);  // 1,000-byte chunks of 1,007
        return full.substr(0, full.find("\r\n\r\n") + 4 + 40 * 1007);
    };
    const A streamed = [&](long) { return RawImageHost::Chunked(200, image); };
    const A whole_206 = [&](long) { return RawImageHost::Partial(image, 0, (long)image.size()); };
    for (const A& later : {streamed, whole_206}) {
        bsp_unlink(kFinal);
        bsp_unlink(kFwWork);
        bsp_unlink(FIRMWARE_PARTIAL_ID_PATH);
        notify.upgrades.clear();
        fw_host.completions.clear();
        RawImageHost peer({cut_at_40k, later});
        ASSERT_TRUE(peer.Ready());
        offer("V1.2.4.bin", (int)image.size(), md5_hex(image), peer.Url(kPath));
        firmware_offer_tries tries;
        firmware_offer_reset(&tries);
        std::vector<int> results;
        for (int i = 0; i < 3; i++) {
            firmware_offer_server_status(&tries, 200);  // the fleet server answers between tries
            results.push_back(zlx4::DownloadFirmware(fw, kSeq, 30, 0, &fw_host, &notify, nullptr, &tries));
        }
        EXPECT_EQ((std::vector<int>{1, 1, 0}), results);
        EXPECT_EQ((std::vector<long>{-1, 32768, -1}), peer.Ranges());
        ASSERT_FALSE(fw_host.completions.empty()) << "not accepted";
        expect_accepted();
    }
}

TEST_F(Zlx4Firmware, BrokenTransferKeepsThePartialFileAndTheRetryResumesIt) {
    serve({image_answer({{"cut_after", 9000}}), image_answer()});
    EXPECT_EQ(download(), 1);
    EXPECT_TRUE(fw_host.completions.empty());
    EXPECT_TRUE(notify.upgrades.empty());
    EXPECT_EQ(root.read(kFwWork), image.substr(0, 9000));

    ASSERT_EQ(download(), 0);
    auto g = host.Gets();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1]["headers"]["range"], "bytes=4096-");
    expect_accepted();
    EXPECT_EQ(fw_host.completions.size(), 1u);

    // A stop or an ignition off during the transfer is a broken transfer as well: the partial
    // file stays.
    for (int flag : {TRANSFER_STOP, TRANSFER_OFF_CUT}) {
        SCOPED_TRACE(flag);
        leave_partial(9000, 9000);
        serve({image_answer()});
        std::atomic<int> cancel{flag};
        EXPECT_EQ(download(&cancel), 1);
        EXPECT_EQ(root.read(kFwWork).size(), 9000u);  // kept whole: no byte of the body came
    }
}

// A whole answer (200) to the ranged request that closes before its body gives up nothing of
// the partial file: the next try resumes it.
TEST_F(Zlx4Firmware, WholeAnswerThatBringsNoByteKeepsThePartialFile) {
    leave_partial(10000, 10000);
    const std::string had = root.read(kFwWork);
    serve({image_answer({{"ignore_range", true}, {"cut_after", 0}}), image_answer()});
    EXPECT_EQ(download(), 1);
    EXPECT_EQ(root.read(kFwWork), had);
    ASSERT_EQ(download(), 0);
    auto g = host.Gets();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0]["status"], 200);
    EXPECT_EQ(g[1]["headers"]["range"], "bytes=4096-");
    expect_accepted();
}

// Whose the partial file is decides whether it is resumed; when its identity cannot be read for
// a passing fault (a full descriptor table, a read error on the card) the partial stays and the
// try is skipped without a request, and the next try resumes it. Only an absent identity
// discards it.
TEST_F(Zlx4Firmware, PartialWhoseIdentityCannotBeReadIsKept) {
    struct {
        const char* what;
        int err;
        bool skipped;
    } rows[] = {
        {"read error", EIO, true}, {"no descriptor left", EMFILE, true}, {"no identity", ENOENT, false}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        leave_partial(10000, 10000);
        const std::string had = root.read(kFwWork);
        serve({image_answer()});
        const size_t before = host.Gets().size();
        sim_fault_reset();
        sim_fault_fail_opens(FIRMWARE_PARTIAL_ID_PATH, row.err, row.skipped ? -1 : 1);
        if (row.skipped) {
            EXPECT_EQ(download(), 1);
            EXPECT_EQ(host.Gets().size(), before) << "no request";
            EXPECT_EQ(root.read(kFwWork), had);
            EXPECT_TRUE(fw_host.completions.empty());
            sim_fault_clear_path_faults();
        }
        const int r = download();
        sim_fault_clear_path_faults();
        sim_fault_disable();
        ASSERT_EQ(r, 0);
        auto g = host.Gets();
        ASSERT_EQ(g.size(), before + 1);
        if (row.skipped)
            EXPECT_EQ(g.back()["headers"]["range"], "bytes=4096-");
        else
            EXPECT_FALSE(g.back()["headers"].contains("range")) << "fetched from byte 0";
        expect_accepted();
        bsp_unlink(kFinal);
        fw_host.completions.clear();
    }
}

// A fault that stays never holds the offer for good: after a few skipped tries in a row the
// image is fetched from 0 (the partial's bytes are not trusted) and installed.
TEST_F(Zlx4Firmware, IdentityThatStaysUnreadableEndsInAFetchFromZero) {
    leave_partial(10000, 4096);
    serve({image_answer()});
    firmware_offer_tries tries;
    firmware_offer_reset(&tries);
    sim_fault_reset();
    sim_fault_fail_opens(FIRMWARE_PARTIAL_ID_PATH, EIO, -1);
    int skipped = 0;
    int r = 1;
    for (; skipped <= FIRMWARE_TRIES_WITHOUT_PROGRESS && r == 1 && host.Gets().empty(); ++skipped)
        r = zlx4::DownloadFirmware(fw, kSeq, 30, 0, &fw_host, &notify, nullptr, &tries);
    sim_fault_clear_path_faults();
    sim_fault_disable();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(skipped, FIRMWARE_TRIES_WITHOUT_PROGRESS + 1);
    auto g = host.Gets();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_FALSE(g[0]["headers"].contains("range"));
    expect_accepted();
}

// Tries that store nothing count toward the drop while the fleet server answers; one cut by our
// own flag (a stop, an ignition off) in between neither counts nor starts the count over, nor
// asks for a probe: an image host that never answers still ends the offer.
TEST_F(Zlx4Firmware, CutTryWithNothingNewLeavesTheNoProgressCountAlone) {
    firmware_offer_tries tries;
    firmware_offer_reset(&tries);
    const long had = 4096;
    auto counted_try = [&] {
        firmware_offer_server_status(&tries, 200);
        return firmware_failed_try(had, had, false, CURLE_COULDNT_CONNECT, &tries);
    };
    for (int i = 1; i < FIRMWARE_TRIES_WITHOUT_PROGRESS; ++i) ASSERT_EQ(counted_try(), FIRMWARE_TRY_AGAIN);
    const bool probe_before = firmware_offer_needs_probe(&tries);
    EXPECT_EQ(firmware_failed_try(had, had, true, CURLE_ABORTED_BY_CALLBACK, &tries), FIRMWARE_TRY_AGAIN);
    EXPECT_EQ(firmware_offer_needs_probe(&tries), probe_before);
    EXPECT_EQ(counted_try(), FIRMWARE_TRY_DROP);

    // A cut after new bytes is progress: the count starts over.
    firmware_offer_reset(&tries);
    for (int i = 1; i < FIRMWARE_TRIES_WITHOUT_PROGRESS; ++i) ASSERT_EQ(counted_try(), FIRMWARE_TRY_AGAIN);
    EXPECT_EQ(firmware_failed_try(had, had + 1, true, CURLE_ABORTED_BY_CALLBACK, &tries), FIRMWARE_TRY_RESUME);
    EXPECT_EQ(counted_try(), FIRMWARE_TRY_AGAIN);
}

// An error answer of the image host (a redirect, a 404 or 503 with a page) stores nothing: the
// partial file stays as it was, no completion goes out, and the next try resumes it.
TEST_F(Zlx4Firmware, ErrorAnswerKeepsThePartialFileWithoutACompletion) {
    CLogCapture log;
    leave_partial(10000, 10000);
    const std::string partial = root.read(kFwWork);
    for (int status : {404, 302, 500, 503}) {
        SCOPED_TRACE(status);
        serve({image_answer({{"status", status}})});
        EXPECT_EQ(download(), 1);
        EXPECT_TRUE(root.read(kFwWork) == partial);
        EXPECT_FALSE(root.exists(kFinal));
        EXPECT_TRUE(log.Contains("invalid response code(" + std::to_string(status) + ")"));
    }
    EXPECT_TRUE(fw_host.completions.empty());
    EXPECT_TRUE(notify.upgrades.empty());
    EXPECT_EQ(fw_host.successes, 0);
    serve({image_answer()});
    EXPECT_EQ(download(), 0);
    EXPECT_EQ("bytes=4096-", host.Gets().back()["headers"].value("range", ""));
    expect_accepted();
}

// A whole answer that is not the offered image (a 200 of another, larger image) is an error
// answer as well, and its body is not read to its end: the partial stays, and the try is one
// without progress.
TEST_F(Zlx4Firmware, LongAnswerThatIsNotTheImageEndsTheTryAsAnErrorAnswer) {
    CLogCapture log;
    leave_partial(10000, 10000);
    const std::string partial = root.read(kFwWork);
    root.write("/sim/other.bin", make_image(4 * 1024 * 1024));
    serve({{{"image_file", root.host("/sim/other.bin")}, {"status", 200}}});
    EXPECT_EQ(download(), 1);
    EXPECT_TRUE(root.read(kFwWork) == partial);
    EXPECT_TRUE(log.Contains("invalid response code(200)"));
    EXPECT_TRUE(fw_host.completions.empty());
    EXPECT_EQ(fw_host.successes, 0);
}

TEST_F(Zlx4Firmware, LengthOrDigestMismatchDeletesTheImageAndCompletesWithAFailure) {
    CLogCapture log;
    std::string wrong = md5_hex(image);
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    struct {
        const char* what;
        int size;
        std::string md5;
        const char* message;
        const char* logged;
    } cases[] = {
        {"offer larger than the image", 20001, md5_hex(image), "Size invalid", "download fw size is diff. 20000 != 20001"},
        {"offer smaller than the image", 19999, md5_hex(image), "Size invalid", "download fw size is big."},
        {"digest differs", 20000, wrong, "MD5 diff", "invalid crc error src("},
        {"digest missing", 20000, "", "MD5 diff", "invalid crc error src("},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A 200 of another length is no image at all: the size is checked on a 206 from byte 0.
        serve({image_answer(c.size != 20000 ? json{{"always_partial", true}} : json::object())});
        offer("V1.2.4.bin", c.size, c.md5);
        const int successes = fw_host.successes;
        EXPECT_EQ(download(), -1);
        EXPECT_EQ(fw_host.successes, successes + 1);
        EXPECT_FALSE(root.exists(kFwWork));
        EXPECT_FALSE(root.exists(kFinal));
        ASSERT_FALSE(fw_host.completions.empty());
        EXPECT_EQ(fw_host.completions.back(), Completion(zlx4::DOWNLOADFW, kSeq, 255, c.message));
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    EXPECT_TRUE(notify.upgrades.empty());
}

// Sizes that bound nothing (none, or more than the board holds) are refused before any request
// with the command's failure result; a plain size is fetched and installed.
TEST_F(Zlx4Firmware, OfferSizesThatBoundNothingAreRefusedBeforeAnyRequest) {
    const std::string small = make_image(1024);
    root.write("/sim/image.bin", small);
    for (long size : {-1L, 0L, FIRMWARE_IMAGE_MAX + 1, 2000000000L}) {
        SCOPED_TRACE(size);
        serve({image_answer()});
        offer("V1.2.4.bin", (int)size, md5_hex(small));
        fw_host.completions.clear();
        EXPECT_EQ(download(), -1);
        EXPECT_EQ(fw_host.completions, std::vector<Completion>{Completion(zlx4::DOWNLOADFW, kSeq, 3, "invalid argument")});
        EXPECT_FALSE(root.exists(kFinal));
    }
    EXPECT_TRUE(host.Gets().empty());
    EXPECT_EQ(fw_host.successes, 0);
    EXPECT_TRUE(notify.upgrades.empty());

    image = small;
    serve({image_answer()});
    offer("V1.2.4.bin", 1024, md5_hex(small));
    ASSERT_EQ(download(), 0);
    expect_accepted();
}

TEST_F(Zlx4Firmware, UnsafeOffersAreRefusedBeforeAnyTransfer) {
    root.write("/tmp/secret.bin", image);  // what a file:// address would fetch
    leave_partial(5000, 5000);
    const std::string partial = root.read(kFwWork);
    struct {
        std::string name;
        std::string url;
    } cases[] = {
        {"../V1.2.4.bin", ""}, {"sub/V1.2.4.bin", ""}, {"..", ""}, {".", ""}, {"", ""}, {"V1\n.bin", ""},
        {"V1.2.4.bin", "file://" + root.host("/tmp/secret.bin")},
        {"V1.2.4.bin", "ftp://127.0.0.1/V1.2.4.bin"},
        {"V1.2.4.bin", "FILE:///etc/passwd"},
        {std::string(987, 'a'), ""},  // the final path would not fit
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20) + " " + c.url);
        offer(c.name, (int)image.size(), md5_hex(image), c.url);
        fw_host.completions.clear();
        EXPECT_EQ(download(), -1);
        EXPECT_EQ(fw_host.completions, std::vector<Completion>{Completion(zlx4::DOWNLOADFW, kSeq, 3, "invalid argument")});
    }
    // A missing address is refused the same way.
    fw.url = nullptr;
    fw_host.completions.clear();
    EXPECT_EQ(download(), -1);
    EXPECT_EQ(fw_host.completions.size(), 1u);

    EXPECT_TRUE(host.Gets().empty());
    EXPECT_EQ(root.read(kFwWork), partial);
    EXPECT_TRUE(notify.upgrades.empty());
    EXPECT_TRUE(notify.logs.empty());
    EXPECT_EQ(fw_host.successes, 0);
}

TEST_F(Zlx4Firmware, PartialFileThatIsALinkIsNotFollowed) {
    serve({image_answer()});
    root.write("/tmp/victim", "keep me");
    ASSERT_EQ(symlink(root.host("/tmp/victim").c_str(), root.host(kFwWork).c_str()), 0);
    EXPECT_EQ(download(), -1);
    EXPECT_EQ(root.read("/tmp/victim"), "keep me");
    EXPECT_TRUE(host.Gets().empty());
    ASSERT_EQ(fw_host.completions.size(), 1u);
    EXPECT_EQ(std::get<2>(fw_host.completions[0]), 255);
    EXPECT_TRUE(notify.upgrades.empty());
}

// Gives an answer's head to the header callback line by line; true when it took every line.
bool feed_head(firmware_transfer* t, const std::string& head) {
    bool all = true;
    for (size_t at = 0; at < head.size();) {
        size_t end = head.find('\n', at);
        end = end == std::string::npos ? head.size() : end + 1;
        std::string line = head.substr(at, end - at);
        all = firmware_header_callback(&line[0], 1, line.size(), t) == line.size() && all;
        at = end;
    }
    return all;
}

TEST(Zlx4FirmwareStatusLine, WholeAnswerToARangeStartsTheFileAgain) {
    TempRoot root;
    root.mkdirs("/tmp/network");
    root.write(kFwWork, std::string(8192, 'a'));
    const int fd = firmware_open_partial();
    ASSERT_GE(fd, 0);
    struct {
        const char* line;
        long resume;
        bool writing;
        long position;  // afterwards
        long length;    // of the file afterwards: cut at the resume point only by a body's first byte
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4096-19999/20000\r\n", 4096, true, 4096, 8192},
        {"HTTP/2 206\r\ncontent-range: bytes 4096-19999/20000\r\n", 4096, true, 4096, 8192},
        // A 206 is stored only from the byte its range names, and that must be the byte asked.
        {"HTTP/1.1 206 Partial Content\r\n", 4096, false, 4096, 8192},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-19999/20000\r\n", 4096, false, 4096, 8192},
        {"HTTP/1.1 404 Not Found\r\n", 4096, false, 4096, 8192},
        {"HTTP/1.1 nonsense\r\n", 4096, false, 4096, 8192},
        {"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n", 4096, true, 0, 8192},
        // A page sent as 200 (a captive portal's) is no image: nothing stored, the partial kept.
        {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n", 4096, false, 4096, 8192},
        {"HTTP/1.1 200 OK\r\n\r\n", 4096, false, 4096, 8192},
        // A proxy's tunnel answer, then the image host's: the range asked still holds.
        {"HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 206 Partial Content\r\n"
         "Content-Range: bytes 4096-19999/20000\r\n",
         4096, true, 4096, 8192},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        firmware_transfer t;
        firmware_transfer_init(&t, fd, c.resume, 20000, true);
        EXPECT_TRUE(feed_head(&t, c.line));
        EXPECT_EQ(t.writing, c.writing);
        EXPECT_EQ(t.position, c.position);
        EXPECT_EQ(firmware_file_length(fd), c.length) << "cut only by a body's first byte";
    }
    // The whole image's first byte starts the file again.
    firmware_transfer t;
    firmware_transfer_init(&t, fd, 4096, 20000, true);
    for (std::string line : {"HTTP/1.1 200 OK\r\n", "Content-Length: 20000\r\n"})
        firmware_header_callback(&line[0], 1, line.size(), &t);
    char body[3] = {'x', 'y', 'z'};
    EXPECT_EQ(firmware_write_callback(body, 1, sizeof body, &t), sizeof body);
    EXPECT_EQ(firmware_file_length(fd), 3);
    bsp_close(fd);
}

// A body that is not stored is read as far as an error page goes, no further: a 200 of another
// image must not cost its whole length on every try, however long the time-out.
TEST(Zlx4FirmwareStatusLine, BodyThatIsNotStoredIsReadOnlySoFar) {
    TempRoot root;
    root.mkdirs("/tmp/network");
    root.write(kFwWork, std::string(8192, 'a'));
    const int fd = firmware_open_partial();
    ASSERT_GE(fd, 0);
    struct {
        const char* head;
        long body;        // bytes the host sends
        bool read_whole;  // all of them taken
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 40000000\r\n", 40000000, false},
        {"HTTP/1.1 200 OK\r\n", 40000000, false},  // no length given
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2000\r\n", 2000, true},
        {"HTTP/1.1 404 Not Found\r\n", FIRMWARE_DROPPED_BODY_MAX, true},
    };
    std::vector<char> chunk(16384, 'p');
    for (auto& c : cases) {
        SCOPED_TRACE(c.head);
        firmware_transfer t;
        firmware_transfer_init(&t, fd, 4096, 20000, true);
        feed_head(&t, c.head);
        ASSERT_FALSE(t.writing);
        long taken = 0;
        bool ended = false;
        while (taken < c.body && !ended) {
            const size_t n = (size_t)std::min<long>((long)chunk.size(), c.body - taken);
            const size_t r = firmware_write_callback(chunk.data(), 1, n, &t);
            if (r != n) ended = true;
            taken += (long)r;
        }
        EXPECT_EQ(!ended, c.read_whole);
        EXPECT_EQ(t.dropped_cut, !c.read_whole);
        EXPECT_LE(taken, FIRMWARE_DROPPED_BODY_MAX);
        EXPECT_EQ(firmware_file_length(fd), 8192) << "nothing of it stored";
    }
    bsp_close(fd);
}

}  // namespace
