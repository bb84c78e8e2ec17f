// The Pelinor fleet test server (sim/fleet_server.py) for one test: started on a free loopback
// port, answering from a scenario, its decoded requests read back as JSON; optionally HTTPS
// with a test CA made for the test and installed as the board's CA bundle.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_root.h"
#include "test_peers.h"

class FleetServer {
public:
    // `tls`: serve HTTPS with a certificate of a new test CA, whose certificate becomes the
    // root's CA bundle.
    FleetServer(const TempRoot& root, bool tls = false);
    ~FleetServer();
    FleetServer(const FleetServer&) = delete;
    FleetServer& operator=(const FleetServer&) = delete;

    bool ready() const { return m_port > 0; }
    std::string url() const;
    // Answers per path (see the server's description); takes effect at the next request.
    void scenario(const nlohmann::json& answers) const;
    // Every request received so far, in order.
    std::vector<nlohmann::json> requests() const;
    const std::string& ca_dir() const { return m_ca_dir; }

private:
    std::string m_log;
    std::string m_scenario;
    std::string m_ca_dir;
    bool m_tls;
    pid_t m_pid = -1;
    int m_port = 0;
};
