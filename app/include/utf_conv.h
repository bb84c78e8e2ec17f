// Conversions between UTF-8 text and zero-ended strings of 16-bit characters.
#pragma once

// Converts at most `count` 16-bit characters (stopping at a 0 character) into NUL-terminated
// UTF-8; a character that does not fit with the NUL is skipped. Returns `out`.
char* wcs_to_utfs(char* out, int size, const unsigned short* wide, int count);
// Converts a NUL-terminated UTF-8 text into 16-bit characters, at most `capacity` of them, and a
// terminating 0 when there is room. Returns the characters stored.
int utfs_to_wcs(unsigned short* out, int capacity, const char* text);
