// Command mails: the small rules around the commands that users send by mail (subject fields,
// what of a subject may be echoed or logged, password checks, the lockout after wrong
// passwords, and the credential masking of the settings file that travels by mail).
#pragma once

#include <time.h>

#include <deque>
#include <string>
#include <vector>

#include "tramo_config.h"

// Status texts of the short reply.
constexpr const char* CMD_INVALID_REQUEST = "INVALID REQUEST";
constexpr const char* CMD_INVALID_PASSWORD = "INVALID PASSWORD";
constexpr const char* CMD_INVALID_ARGUMENT = "INVALID ARGUMENT";
constexpr const char* CMD_NOT_ALLOW = "NOT ALLOW";
constexpr const char* CMD_UPDATE_SETTING = "UPDATE SETTING";
constexpr const char* CMD_SAME_SETTING = "SAME SETTING";
constexpr const char* CMD_ALREADY_UPDATE_SETTING = "ALREADY UPDATE SETTING";
constexpr const char* CMD_UNEXPECT = "UNEXPECT";

// The recorder's current settings file, and where an accepted settings file is put for it.
constexpr const char* TRAMO_SETTING_PATH = "/tmp/system/loading_info/setting.ini";
constexpr const char* TRAMO_NEW_SETTING_PATH = "/tmp/new_setting.ini";

// What stands in for a secret in echoed subjects, logs and the settings file sent by mail.
constexpr const char* CMD_MASK = "****";

// The fields of a command subject: split at '>' when it holds one, else at blanks when it holds
// one. Fields are kept as they stand (not trimmed); empty fields between two separators are
// skipped. `separator` gets the character used, or 0 when the subject holds neither (no fields).
std::vector<std::string> command_fields(const std::string& subject, char* separator);

// Reads a moment field "_YYYY/MM/DD-hh:mm:ss_" as local time (daylight saving left to the
// system). -1 when the field does not match or the time cannot be represented.
long command_moment(const std::string& field);

// A subject as it may be echoed in a reply or written to a log: every field that carries a
// digit becomes "****", except the moment of a preview or recording request (field 2 of "P_"
// and "R_" when it reads as a moment), so a password never leaves in any position.
std::string command_masked_subject(const std::string& subject);
// The same for one field: "****" when it holds a digit.
std::string command_masked_field(const std::string& field);

// Password check that takes the same time whether or not, or where, the values differ.
bool command_password_equal(int given, int expected);

// Per-user lockout: after `kMaxWrong` wrong passwords within `kWindow` seconds, a user's commands
// are ignored for `kWindow` seconds from the last of them.
class CCommandLockout {
public:
    static constexpr int kMaxWrong = 5;
    static constexpr int kWindow = 3600;

    // True while the user's commands are to be ignored at `now`.
    bool IsLocked(int user, time_t now);
    // Counts a wrong password; true when this one starts a lockout.
    bool Wrong(int user, time_t now);
    // True once per lockout: whether its "ignored" line is still to be logged.
    bool TakeLogLine(int user);

private:
    std::deque<time_t> mWrong[TRAMO_USERS];
    time_t mLockedAt[TRAMO_USERS] = {};
    bool mLocked[TRAMO_USERS] = {};
    bool mLogged[TRAMO_USERS] = {};
};

// The settings file with the value of every credential key (passwords, PINs, keys) replaced
// by "****"; empty values stay empty. Sections, comments and line ends are kept.
std::string settings_mask_credentials(const std::string& text);
// An incoming settings file with each "****" credential value replaced by the value of the same
// key (in the same section) of `current`, so a file that went out masked comes back whole.
// A masked line whose key `current` lacks is left out (the recorder's default applies), never
// installed as "****".
std::string settings_restore_credentials(const std::string& incoming, const std::string& current);
