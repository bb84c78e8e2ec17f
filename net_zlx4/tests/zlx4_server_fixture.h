// The v4 fleet test server (sim/zlx4_server.py) on a free loopback port, its decoded requests
// read back from its log, and a scripted link for the uploader under test.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net_doubles.h"
#include "temp_root.h"
#include "test_peers.h"

namespace zlx4_test {

// The wall-clock second the network program's tests start at.
constexpr time_t kT0 = 1718000000;  // 2024-06-10 06:13:20 UTC

class Zlx4Server {
public:
    // With `tls` it speaks HTTPS with a certificate of the test CA installed in the root.
    explicit Zlx4Server(const TempRoot& root, bool tls = false)
        : m_log(root.host("/sim/zlx4.log")), m_scenario(root.host("/sim/zlx4_scenario.json")) {
        root.mkdirs("/sim");
        scenario(nlohmann::json::object());
        std::vector<std::string> args = {"/usr/bin/python3", test_source_path("sim/zlx4_server.py"), "--log", m_log,
                                         "--scenario", m_scenario};
        if (tls) {
            const std::string ca = install_test_ca(root);
            if (ca.empty()) return;
            args.insert(args.end(), {"--cert", ca + "/server.crt", "--key", ca + "/server.key"});
        }
        std::string line;
        m_pid = spawn_peer(args, &line);
        if (line.compare(0, 6, "READY ") == 0) m_port = atoi(line.c_str() + 6);
        m_url = std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(m_port);
    }
    ~Zlx4Server() { stop_peer(m_pid); }
    Zlx4Server(const Zlx4Server&) = delete;
    Zlx4Server& operator=(const Zlx4Server&) = delete;
    bool ready() const { return m_port > 0; }
    const char* url() const { return m_url.c_str(); }
    void scenario(const nlohmann::json& s) const {
        const std::string tmp = m_scenario + ".tmp";
        std::ofstream(tmp) << s.dump();
        rename(tmp.c_str(), m_scenario.c_str());
    }
    // The requests in order (those to `path` only, when given); each must have decoded cleanly.
    std::vector<nlohmann::json> requests(const std::string& path = "") const {
        std::vector<nlohmann::json> out;
        std::ifstream f(m_log);
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty()) continue;
            nlohmann::json r = nlohmann::json::parse(line);
            EXPECT_FALSE(r.contains("errors")) << r.dump();
            if (path.empty() || r["path"] == path) out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const nlohmann::json& r : requests()) out.push_back(r["path"]);
        return out;
    }

private:
    std::string m_log, m_scenario, m_url;
    pid_t m_pid = -1;
    int m_port = 0;
};

// A link the uploader owns, its connection switchable from the test, the link steps counted.
struct FakeLink : OwnedNullLink {
    std::atomic<int> connected{1};
    int status = 0;
    std::mutex calls_lock;  // the uploader thread counts, the test reads
    std::map<std::string, int> calls;
    int count(const char* what) {
        std::lock_guard<std::mutex> l(calls_lock);
        return calls[what];
    }
    int note(const char* what) {
        std::lock_guard<std::mutex> l(calls_lock);
        ++calls[what];
        return 0;
    }
    int IsConnected() override { return connected; }
    int OnStart() override { return note("OnStart"); }
    int OnStep() override { return note("OnStep"); }
    int OnStop() override { return note("OnStop"); }
    int OnCheck() override { return note("OnCheck"); }
    int NetworkReconnect() override { return note("NetworkReconnect"); }
    int GetStatus() override { return status; }
};

}  // namespace zlx4_test
