// Base64 of RFC 4648 (standard alphabet, "=" padding).
#pragma once

// Encodes `length` bytes; writes whole groups of four only while they and the terminating NUL
// fit into `size`. Returns the characters written, without the NUL.
int EncodeBase64(const char* data, int length, char* out, int size);
// Decodes the first `length` characters of `text`, skipping everything outside the alphabet
// (padding and line breaks included). Writes bytes only while they and the terminating NUL fit.
// Returns the bytes written, without the NUL.
int DecodeBase64(const char* text, int length, char* out, int size);
