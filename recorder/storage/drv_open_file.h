// The driving file being written, as the driving writer reports it: the driving-file
// housekeeping never removes it.
#pragma once

#include <string>

// Logical path of the file just opened; nullptr or "" once it is closed.
void drv_set_open_file(const char* path);
bool drv_is_open_file(const std::string& path);
