// The files of one PPP dial and the checks on the values pasted into them. The APN, dial string,
// PPP user and password come from the settings file or the fleet server: they are checked before
// they reach a file or an AT command, and quoted so that no character of them acts as syntax.
#pragma once

#include <string>

// Where the platform keeps the templates and where the edited copies go.
constexpr const char* kPppPeerTemplate = "/etc/ppp/peers/hsdpa";
constexpr const char* kPppConnectTemplate = "/etc/ppp/peers/hsdpa-connect";
constexpr const char* kPppDisconnectTemplate = "/etc/ppp/peers/hsdpa-disconnect";
constexpr const char* kPppPeerFile = "/tmp/hsdpa1";
constexpr const char* kPppConnectFile = "/tmp/hsdpa1-connect";
constexpr const char* kPppDisconnectFile = "/tmp/hsdpa1-disconnect";

// True when the text holds no control character (CR, LF, NUL, ...): the one rule for every
// value that goes into a file line or an AT command.
bool link_text_ok(const char* text);
// APN: letters, digits, '.', '-' (empty allowed).
bool link_apn_ok(const char* apn);
// Dial string: digits, '*', '#' (empty allowed).
bool link_dial_ok(const char* dial);
// A value that goes between the double quotes of an AT command: no control character, no '"'.
bool link_at_text_ok(const char* text);

// A pppd option word in double quotes, with '\' and '"' escaped as pppd reads them back.
std::string ppp_quote(const char* value);

// The peer options file from its template: "user"/"password" lines carry the values quoted
// (dropped when a value is empty); the chat script paths point at the edited copies.
std::string ppp_edit_peer(const std::string& tmpl, const char* user, const char* password);

struct ppp_connect_opts_t {
    const char* apn;
    const char* dial;
    bool seiko;            // the module keeps its data context in 3
    bool no_apn;           // the module takes no APN (or none is set): context lines dropped
    bool activate_context;  // add "OK AT+CGACT=1,1" after each context line
};
// The connect chat script from its template.
std::string ppp_edit_connect(const std::string& tmpl, const ppp_connect_opts_t& o);

// Reads a whole file at a board path; 0 or -1.
int link_read_file(const char* path, std::string* out);
// Writes a file for another reader: a temporary name beside it (mode as given), then rename.
// 0 once the new file is in place (also when only its folder's flush failed), or -1 with the old
// file as it was.
int link_write_file(const char* path, const std::string& text, int mode = 0600);
