#include "fleet_server_helper.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {
int run(const std::string& cmd) {
    int st = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

bool make_test_ca(const std::string& dir) {
    mkdir(dir.c_str(), 0755);
    const std::string d = "'" + dir + "'";
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    ext.close();
    return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=dr-test-ca -keyout " + d +
               "/ca.key -out " + d + "/ca.crt") == 0 &&
           run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "/server.key -out " + d +
               "/server.csr") == 0 &&
           run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -extfile " + d + "/server.ext -out " + d + "/server.crt") == 0;
}

FleetServer::FleetServer(const TempRoot& root, bool tls)
    : m_log(root.host("/sim/fleet.log")), m_scenario(root.host("/sim/fleet_scenario.json")), m_tls(tls) {
    root.mkdirs("/sim");
    scenario(nlohmann::json::object());
    const char* src = getenv("DR_TEST_SRC");
    std::string script = std::string(src ? src : ".") + "/sim/fleet_server.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--log", m_log, "--scenario", m_scenario};
    if (tls) {
        m_ca_dir = root.host("/sim/ca");
        if (!make_test_ca(m_ca_dir)) return;
        std::ifstream ca(m_ca_dir + "/ca.crt");
        std::stringstream s;
        s << ca.rdbuf();
        root.write("/etc/pki/tls/certs/ca-bundle.crt", s.str());
        args.insert(args.end(), {"--cert", m_ca_dir + "/server.crt", "--key", m_ca_dir + "/server.key"});
    }
    int out[2];
    if (pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], 1);
        close(out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.compare(0, 6, "READY ") == 0) m_port = atoi(line.c_str() + 6);
}

FleetServer::~FleetServer() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string FleetServer::url() const {
    return std::string(m_tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(m_port);
}

void FleetServer::scenario(const nlohmann::json& answers) const {
    std::string tmp = m_scenario + ".tmp";
    std::ofstream(tmp) << answers.dump();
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
