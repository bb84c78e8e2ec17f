// Debug and statistics functions.
#pragma once

// The calling thread's name in a buffer of that thread (valid until its next call).
const char* GetThreadName2();
