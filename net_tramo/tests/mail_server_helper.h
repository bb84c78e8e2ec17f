// Real mail servers for the transfer tests, each started on free loopback ports under the test's
// root and stopped by pid: aiosmtpd (smtp_server.py) and Dovecot's POP3 server, plus a tiny
// POP3 peer (pop3_stub.py) that refuses DELE, which no real server does on demand.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_root.h"
#include "test_peers.h"


struct SmtpOptions {
    std::string mode = "plain";  // plain, smtps, starttls
    std::string user, password;  // AUTH offered when user is set
    int deny_logins = 0;
    std::vector<std::string> reject;
    std::string control;  // host path of a control file (smtp_server.py --control)
};

class SmtpServer {
public:
    SmtpServer(const TempRoot& root, const SmtpOptions& options, const std::string& ca_dir = "");
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    bool ready() const { return m_port > 0; }
    int port() const { return m_port; }
    // "localhost:port": the certificate names localhost.
    std::string server() const { return "localhost:" + std::to_string(m_port); }
    // Every stored mail, in order of arrival.
    std::vector<nlohmann::json> mails() const;
    // How many mails were accepted, and the bytes of the i-th as received, without decoding the
    // records (a large mail's record takes seconds to parse under the sanitizers).
    size_t mail_count() const;
    std::string mail_data(int i) const;
    std::string auth_log() const;
    // "<stage> <code|hold>" lines of the control file's answers.
    std::string refused_log() const;

private:
    std::string m_store;
    pid_t m_pid = -1;
    int m_port = 0;
};

// A free loopback TCP port (bound and released at once): another process may take it before
// the server it is meant for binds it.
int tramo_free_port();

// Ports Pop3Server tries when each one found is taken before Dovecot binds it.
constexpr int kPop3PortTries = 5;

class Pop3Server {
public:
    // Dovecot with its own configuration, folders and log under the root; user "tramo". With a
    // CA folder it offers STLS on the plain port and serves pop3s on a second port. Its ports come
    // from `pick_port`; when Dovecot cannot bind one, it starts again on new ones (a few tries).
    // Ready only once the server on the port greets with this server's own greeting.
    Pop3Server(const TempRoot& root, const std::string& password, const std::string& ca_dir = "",
               const std::function<int()>& pick_port = tramo_free_port);
    ~Pop3Server();
    Pop3Server(const Pop3Server&) = delete;
    Pop3Server& operator=(const Pop3Server&) = delete;

    bool ready() const { return m_pid > 0 && m_port > 0; }
    std::string server() const { return "localhost:" + std::to_string(m_port); }
    std::string tls_server() const { return "localhost:" + std::to_string(m_tls_port); }
    // Puts one message into the Maildir (new/).
    void deliver(const std::string& message);
    int waiting() const;  // messages left in the Maildir (new/ and cur/)
    std::string log() const;
    int port() const { return m_port; }
    int tls_port() const { return m_tls_port; }
    // What follows "+OK " in the first line of a session.
    const std::string& greeting() const { return m_greeting; }

private:
    enum class Start { kReady, kPortTaken, kFailed };
    void WriteConfig(const std::string& ca_dir) const;
    Start StartOnPorts(size_t log_from);

    std::string m_dir;
    std::string m_greeting;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_tls_port = 0;
    int m_seq = 0;
};

struct Pop3StubOptions {
    bool accept_dele = false;  // DELE marks the message; marked messages go at QUIT only
    int drop_retr = 0;         // closes the connection at the first RETR of this message
    std::string uidl = "ok";   // "err": UIDL answered -ERR; "drop": the first UIDL closes the link;
                               // "hold": UIDL never answered
    int list_size = -1;        // every message listed as this many bytes (-1: its own size)
    std::string cut;           // the first answer of this kind closed in its middle: "uidl-line",
                               // "uidl-mid", "list-mid", "retr-mid" (pop3_stub.py)
    int bad_retr = 0;          // every RETR of the n-th message given answered badly, each session:
    std::string bad_retr_mode = "cut";  // "cut" closes halfway through it, "err" answers -ERR,
                                        // "stall" sends half and then nothing (a silent link)
    int pace_uidl_ms = 0;               // a wait before each line of the UIDL answer
};

// POP3 peer that lists the given messages with their unique ids and serves them; by default it
// answers DELE with -ERR.
class Pop3Stub {
public:
    Pop3Stub(const TempRoot& root, const std::vector<std::string>& messages,
             const Pop3StubOptions& options = Pop3StubOptions());
    ~Pop3Stub();
    bool ready() const { return m_port > 0; }
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The commands received so far ("RETR 2", "DELE 1", ...), credentials left out.
    std::string commands() const;

private:
    std::string m_log;
    pid_t m_pid = -1;
    int m_port = 0;
};

// A mail peer that holds its client (stall_peer.py): "list-hold" and "list-endless" (POP3),
// "smtp-trickle" (SMTP reading 2 bytes a second).
class StallPeer {
public:
    StallPeer(const TempRoot& root, const std::string& mode, const std::string& name = "stall");
    ~StallPeer();
    StallPeer(const StallPeer&) = delete;
    StallPeer& operator=(const StallPeer&) = delete;
    bool ready() const { return m_port > 0; }
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The commands received so far, one a line ("LIST", "DATA", "DATA READING", ...).
    std::string commands() const;

private:
    std::string m_log;
    pid_t m_pid = -1;
    int m_port = 0;
};

// The first line a server on the loopback `port` sends (without its line end); "" when none
// listens or none comes within a few seconds.
std::string greeting_of(int port);
