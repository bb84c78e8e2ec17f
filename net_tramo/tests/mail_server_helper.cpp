/*
 * Runs the mail servers that the tests talk to, each as a child process owned by one object: the
 * constructor prepares files under the test root and starts the process, and the destructor stops
 * it. The Python peers choose their own port and report it in a READY line, while Dovecot is given
 * ports and is recognised by a greeting unique to the object. What a peer received or was asked is
 * read back from the files it writes, afresh on each call, so results can grow while it runs.
 */
#include "mail_server_helper.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tramo_test_util.h"

namespace {
// Returns the command's exit code, or -1 if it was ended by a signal or could not be started. The
// redirection is added at the end, so in a chain of commands it would silence only the last one.
int run_quiet(const std::string& cmd) {
    int st = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string src_dir() { return tramo_test_dir(); }

// A directory that cannot be opened counts as empty. Names starting with a dot are skipped, which
// also leaves out "." and "..".
int count_files(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}
}  // namespace

// Returns the first line the server sends, without its line ending, or "" if no connection is
// made. A peer that stops halfway yields the part received so far, so callers should compare the
// whole line.
std::string greeting_of(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "";
    // A stranger on the port may accept and stay silent.
    timeval tv{5, 0};
    // The limit applies to each read, not to the whole line. On Linux the send timeout also bounds
    // connect().
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    if (connect(s, (sockaddr*)&a, sizeof a) == 0) {
        char c;
        while (line.size() < 512 && read(s, &c, 1) == 1 && c != '\n') line += c;
    }
    close(s);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Binds to port 0 so that the kernel picks a free port, then asks which one it was. The port is
// released before the return, so another process can take it first; a caller must be ready for its
// bind to fail. Returns 0 on failure.
int tramo_free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, (sockaddr*)&a, sizeof a) == 0 && getsockname(s, (sockaddr*)&a, &len) == 0) port = ntohs(a.sin_port);
    close(s);
    return port;
}





// ---- SMTP ----------------------------------------------------------------------------------------
SmtpServer::SmtpServer(const TempRoot& root, const SmtpOptions& o, const std::string& ca_dir) {
    // Each server of a test keeps its own store.
    static int serial = 0;
    const std::string store = "/sim/smtp_store" + std::to_string(serial++);
    m_store = root.host(store);
    root.mkdirs(store);
    std::vector<std::string> args = {"/usr/bin/python3", src_dir() + "/smtp_server.py", "--store", m_store,
                                     "--mode", o.mode};
    // Certificate and key are passed only when a directory is given; without one the server is
    // started with no TLS files.
    if (!ca_dir.empty()) args.insert(args.end(), {"--cert", ca_dir + "/server.crt", "--key", ca_dir + "/server.key"});
    if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password});
    if (o.deny_logins) args.insert(args.end(), {"--deny-logins", std::to_string(o.deny_logins)});
    // Each entry becomes its own --reject option, so the list keeps its order and may be empty.
    for (auto& r : o.reject) args.insert(args.end(), {"--reject", r});
    if (!o.control.empty()) args.insert(args.end(), {"--control", o.control});
    std::string line;
    m_pid = spawn_peer(args, &line);
    // The number follows the six characters of "READY ", so "READY 2525" gives port 2525. With any
    // other line, such as an empty one, m_port is left as it was.
    if (line.compare(0, 6, "READY ") == 0) m_port = atoi(line.c_str() + 6);
}

SmtpServer::~SmtpServer() { stop_peer(m_pid); }

// Reads 0000.json, 0001.json and so on, and stops at the first number that is missing or empty, so
// the numbering must have no gaps. Text that is not valid JSON makes parse() throw.
std::vector<nlohmann::json> SmtpServer::mails() const {
    std::vector<nlohmann::json> out;
    for (int i = 0;; i++) {
        char name[32];
        snprintf(name, sizeof name, "/%04d.json", i);
        std::string text = read_host_file(m_store + name);
        if (text.empty()) break;
        out.push_back(nlohmann::json::parse(text));
    }
    return out;
}

// Only looks for the files and does not read them, which is cheap enough for polling. An empty
// file counts here but ends the list in mails(), so the two can differ for a moment while a mail
// is being stored.
size_t SmtpServer::mail_count() const {
    size_t n = 0;
    for (;; n++) {
        char name[32];
        snprintf(name, sizeof name, "/%04zu.json", n);
        struct stat st;
        if (stat((m_store + name).c_str(), &st) != 0) return n;
    }
}

std::string SmtpServer::mail_data(int i) const {
    char name[32];
    snprintf(name, sizeof name, "/%04d.eml", i);
    return read_host_file(m_store + name);
}

std::string SmtpServer::auth_log() const { return read_host_file(m_store + "/auth.log"); }

std::string SmtpServer::refused_log() const {
    return read_host_file(m_store + "/refused.log");
}

// ---- Dovecot -------------------------------------------------------------------------------------
Pop3Server::Pop3Server(const TempRoot& root, const std::string& password, const std::string& ca_dir,
                       const std::function<int()>& pick_port)
    : m_dir(root.host("/sim/dovecot")) {
    for (const char* sub : {"/sim/dovecot/base", "/sim/dovecot/state", "/sim/dovecot/log", "/sim/dovecot/Maildir/new",
                            "/sim/dovecot/Maildir/cur", "/sim/dovecot/Maildir/tmp"})
        root.mkdirs(sub);
    // The mail processes run as the unprivileged mail user, who owns the Maildir and must be able
    // to reach it through the test's root.
    const uid_t mail_uid = 65534;
    chmod(root.dir().c_str(), 0755);
    for (const char* sub : {"/sim", "/sim/dovecot"}) chmod(root.host(sub).c_str(), 0755);
    run_quiet("chown -R " + std::to_string(mail_uid) + ":" + std::to_string(mail_uid) + " " +
              shell_quote(m_dir + "/Maildir"));
    // One passwd-file line: user, password, uid, gid, an empty field and the home directory.
    // Colons separate the fields, so the password must not contain one.
    std::ofstream(m_dir + "/users") << "tramo:{PLAIN}" << password << ":" << mail_uid << ":" << mail_uid << "::"
                                    << m_dir << "\n";
    // This server's own greeting: a port found free can be taken by another test's server before
    // Dovecot binds it, and that server must not pass for this one.
    static int serial = 0;
    // The process id separates test programs running side by side, and the serial separates
    // servers within one program.
    m_greeting = "dr-test-pop3-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    for (int tries = 0; tries < kPop3PortTries; tries++) {
        m_port = pick_port();
        // Port 0 switches the TLS listener off in Dovecot's configuration.
        m_tls_port = ca_dir.empty() ? 0 : pick_port();
        // The ports are part of the configuration, so it is written again for each attempt.
        WriteConfig(ca_dir);
        // The log's size before the start marks where this attempt's messages begin; otherwise an
        // "Address already in use" from an earlier attempt would be taken for a new one.
        const Start started = StartOnPorts(log().size());
        if (started == Start::kReady) return;
        // Only a taken port is worth another try with new ports; any other failure would just
        // repeat.
        if (started != Start::kPortTaken) break;
    }
    // Reached only when no attempt succeeded: port 0 tells the test that there is no server.
    m_port = 0;
}

// Writes the whole configuration from m_port, m_tls_port and m_greeting, so these must be set
// before the call. The file is replaced each time and is closed before the function returns.
void Pop3Server::WriteConfig(const std::string& ca_dir) const {
    std::ostringstream c;
    c << "base_dir = " << m_dir << "/base\n"
      << "state_dir = " << m_dir << "/state\n"
      << "log_path = " << m_dir << "/log/dovecot.log\n"
      << "protocols = pop3\nlisten = 127.0.0.1\n"
      << "first_valid_uid = 1\nfirst_valid_gid = 1\n"
      << "disable_plaintext_auth = no\n"
      // A refused login is answered at once: the server's pause against guessing only slows the tests.
      << "auth_failure_delay = 0\n"
      << "mail_location = maildir:" << m_dir << "/Maildir\n"
      << "pop3_uidl_format = %08Xu%08Xv\n"
      << "login_greeting = " << m_greeting << "\n";
    if (ca_dir.empty()) {
        c << "ssl = no\n";
    } else {
        // The "<" before each path makes Dovecot load the file's contents instead of taking the
        // path as the value.
        c << "ssl = yes\nssl_cert = <" << ca_dir << "/server.crt\nssl_key = <" << ca_dir << "/server.key\n";
    }
    // Both lookups read the same users file: the first checks the password, the second supplies
    // uid, gid and home directory.
    c << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << m_dir << "/users\n}\n"
      << "userdb {\n  driver = passwd-file\n  args = username_format=%u " << m_dir << "/users\n}\n"
      << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " << m_port << "\n  }\n"
      << "  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " << m_tls_port << "\n"
      << (ca_dir.empty() ? "" : "    ssl = yes\n") << "  }\n}\n";
    std::ofstream(m_dir + "/dovecot.conf") << c.str();
}

// Dovecot binds all its listeners before it serves any: its greeting on the plain port means
// both ports are its own. One that cannot bind a port ends at once, saying so in its log.
Pop3Server::Start Pop3Server::StartOnPorts(size_t log_from) {
    // -F keeps Dovecot in the foreground, so it remains our direct child and waitpid() can see it
    // end. It prints no READY line, hence the null pointer.
    m_pid = spawn_peer({"/usr/sbin/dovecot", "-F", "-c", m_dir + "/dovecot.conf"}, nullptr);
    if (m_pid <= 0) return Start::kFailed;
    const std::string ours = "+OK " + m_greeting;
    // Server start-up only: at most about half a minute.
    for (int i = 0; i < 1500; i++) {
        // Checked before the greeting, so that a Dovecot which has already ended is noticed even
        // if a stranger answers on its port.
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;  // reaped: never signalled again
            const std::string said = log();
            return said.find("Address already in use", std::min(log_from, said.size())) != std::string::npos
                       ? Start::kPortTaken
                       : Start::kFailed;
        }
        // A stranger's greeting does not match, and the loop goes on until our own process reports
        // the taken port by ending.
        if (greeting_of(m_port) == ours) return Start::kReady;
        timespec ts{0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    stop_peer(m_pid);
    // Cleared so that the destructor does not act on a process id that may by then belong to
    // another process.
    m_pid = -1;
    return Start::kFailed;
}

Pop3Server::~Pop3Server() { stop_peer(m_pid); }

void Pop3Server::deliver(const std::string& message) {
    char name[64];
    // The sequence number keeps names apart within the same second: two quick deliveries differ in
    // M0 and M1.
    snprintf(name, sizeof name, "/Maildir/new/%ld.M%d.tramotest", (long)time(nullptr), m_seq++);
    std::string path = m_dir + name;
    std::ofstream(path, std::ios::binary) << message;
    // The mail user has to own the file, since Dovecot moves and deletes messages under that user.
    if (chown(path.c_str(), 65534, 65534) != 0) perror("chown");
}

// Dovecot moves a message from new to cur once a session has seen it, so both are counted; a
// message leaves the total only when it is deleted.
int Pop3Server::waiting() const { return count_files(m_dir + "/Maildir/new") + count_files(m_dir + "/Maildir/cur"); }

std::string Pop3Server::log() const { return read_host_file(m_dir + "/log/dovecot.log"); }

// ---- POP3 stub -----------------------------------------------------------------------------------
Pop3Stub::Pop3Stub(const TempRoot& root, const std::vector<std::string>& messages,
                   const Pop3StubOptions& options) {
    root.mkdirs("/sim/pop3stub");
    m_log = root.host("/sim/pop3stub/commands.log");
    std::vector<std::string> args = {"/usr/bin/python3", src_dir() + "/pop3_stub.py", "--log", m_log};
    if (options.accept_dele) args.push_back("--accept-dele");
    if (options.drop_retr > 0) {
        args.push_back("--drop-retr");
        args.push_back(std::to_string(options.drop_retr));
    }
    args.insert(args.end(), {"--uidl", options.uidl});
    // Here 0 is a real value to announce, so only a negative number means that the option is not
    // set.
    if (options.list_size >= 0) args.insert(args.end(), {"--list-size", std::to_string(options.list_size)});
    if (!options.cut.empty()) args.insert(args.end(), {"--cut", options.cut});
    if (options.bad_retr > 0)
        args.insert(args.end(), {"--bad-retr", std::to_string(options.bad_retr), "--bad-retr-mode",
                                 options.bad_retr_mode});
    if (options.pace_uidl_ms > 0)
        args.insert(args.end(), {"--pace-uidl", std::to_string(options.pace_uidl_ms)});
    // The files are written before the stub starts and passed last, in the order of the vector.
    // File names count from 0.
    for (size_t i = 0; i < messages.size(); i++) {
        std::string p = root.host("/sim/pop3stub/" + std::to_string(i) + ".eml");
        std::ofstream(p, std::ios::binary) << messages[i];
        args.push_back(p);
    }
    std::string line;
    m_pid = spawn_peer(args, &line);
    if (line.compare(0, 6, "READY ") == 0) m_port = atoi(line.c_str() + 6);
}

Pop3Stub::~Pop3Stub() { stop_peer(m_pid); }

std::string Pop3Stub::commands() const {
    return read_host_file(m_log);
}

// ---- stall peer ----------------------------------------------------------------------------------
StallPeer::StallPeer(const TempRoot& root, const std::string& mode, const std::string& name) {
    root.mkdirs("/sim/stall");
    // The log is named after the peer, so several stall peers in one test need different names to
    // keep their records apart.
    m_log = root.host("/sim/stall/" + name + ".log");
    std::string line;
    m_pid = spawn_peer({"/usr/bin/python3", src_dir() + "/stall_peer.py", "--mode", mode, "--log", m_log}, &line);
    if (line.compare(0, 6, "READY ") == 0) m_port = atoi(line.c_str() + 6);
}

StallPeer::~StallPeer() { stop_peer(m_pid); }

std::string StallPeer::commands() const { return read_host_file(m_log); }
