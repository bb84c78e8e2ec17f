// Masks credential values in text that goes to a log, a trace or an echoed reply.
#pragma once

#include <string>

// Values of keys whose name holds PASS, PWD, PSK, DASKEY or NETWORKKEY (any case), the password
// of URL user information and Authorization header values become "****".
std::string dr_redact(const std::string& text);
// True when a settings key names a credential (its value must never be shown).
bool dr_is_secret_key(const char* key);
