// Fuzz entry for the MIME parser. Built as a libFuzzer target with clang; the unit tests replay
// the seed corpus in corpus/ through the same entry.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mime.h"

namespace {
// Every record keeps the parser's limits, whatever the input.
void check_tree(const mime_s* r, int depth) {
    if (depth > MIME_MAX_DEPTH + 1) abort();
    for (; r; r = r->next_part) {
        if (r->body) {
            if (r->body_length < 0 || r->body_length >= r->body_capacity) abort();
            if (r->body[r->body_length] != 0) abort();
        } else if (r->body_length != 0) {
            abort();
        }
        if (r->hdr_content_type && strlen(r->hdr_content_type) > (size_t)MIME_MAX_TYPE) abort();
        if (r->boundary && strlen(r->boundary) > (size_t)MIME_MAX_BOUNDARY) abort();
        const char* values[] = {r->hdr_subject, r->hdr_from, r->hdr_to, r->hdr_cc, r->hdr_message_id,
                                r->hdr_references, r->hdr_encoding, r->hdr_disposition};
        for (const char* v : values)
            if (v && strlen(v) > (size_t)MIME_MAX_VALUE) abort();
        check_tree(r->first_child, depth + 1);
    }
}
}  // namespace

int tramo_mime_fuzz_one(const uint8_t* data, size_t size) {
    mime_s* root = mime_create();
    if (!root) return 0;
    FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : nullptr;
    if (f) {
        int r = mime_parsing(root, f, nullptr);
        if (r != 0 && r != -1) abort();
        fclose(f);
    }
    check_tree(root, 0);
    mime_s* html = mime_get_html(root, 0);
    if (html && strcmp(html->hdr_content_type, "text/html") != 0) abort();
    mime_s* ini = mime_get_attach_file(root, 0, "setting.ini");
    if (ini && !strstr(ini->hdr_disposition, "setting.ini")) abort();
    mime_destroy(root);
    return 0;
}

#ifdef DR_FUZZ_TARGET
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return tramo_mime_fuzz_one(data, size); }
#endif
