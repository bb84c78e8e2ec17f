// Contents of the fleet clients' uploads taken from the recorder's files: a whole file (logs,
// settings) or the upload MDT file of a recording window, and the heap blob a request owns.
#pragma once

#include <string>

// Heap copy (malloc) of `content` as a request's blob; nothing for empty content.
void wire_fill_blob(const std::string& content, int* length, char** data);
// Whole content of a file for an upload; empty when it is missing, unreadable or larger than
// a blob may be.
std::string upload_read_file(const char* path);
// The upload MDT file of the window t0 .. t0 + d from the card `root` (nullptr: both cards),
// built in an anonymous temporary file and read back; empty when nothing was found or it is
// too large to send. `name` (256 bytes) receives the built file's name.
std::string upload_mdt_window(const char* root, long t0, int d, int folders, int key_only, char* name);
