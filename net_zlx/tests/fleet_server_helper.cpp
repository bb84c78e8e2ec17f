/*
 * Runs the Python fleet server as a child process and exchanges data with it through two files
 * under the test root. Answers go in through the scenario file, which exists before the child
 * starts, and received requests come back through the log. The child lives as long as the object.
 */
#include "fleet_server_helper.h"
#include "test_peers.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

FleetServer::FleetServer(const TempRoot& root, bool tls)
    : m_log(root.host("/sim/fleet.log")), m_scenario(root.host("/sim/fleet_scenario.json")), m_tls(tls) {
    root.mkdirs("/sim");
    scenario(nlohmann::json::object());
    std::string script = test_source_path("sim/fleet_server.py");
    std::vector<std::string> args = {"/usr/bin/python3", script, "--log", m_log, "--scenario", m_scenario};
    if (tls) {
        m_ca_dir = install_test_ca(root);
        if (m_ca_dir.empty()) return;
        args.insert(args.end(), {"--cert", m_ca_dir + "/server.crt", "--key", m_ca_dir + "/server.key"});
    }
    std::string line;
    m_pid = spawn_peer(args, &line);
    // "READY 40123" gives port 40123; any other line leaves the port 0 and ready() false.
    if (line.compare(0, 6, "READY ") == 0) m_port = atoi(line.c_str() + 6);
}

FleetServer::~FleetServer() { stop_peer(m_pid); }

std::string FleetServer::url() const {
    return std::string(m_tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(m_port);
}

void FleetServer::scenario(const nlohmann::json& answers) const {
    std::string tmp = m_scenario + ".tmp";
    std::ofstream(tmp) << answers.dump();
    // The temporary stream is already closed here, so the rename swaps in a complete file and the
    // server cannot read half a scenario.
    rename(tmp.c_str(), m_scenario.c_str());
}

std::vector<nlohmann::json> FleetServer::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(m_log);
    std::string line;
    while (std::getline(f, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}
