// A small line-based MIME parser for the command mails: it keeps the header values the command
// handling needs, the part tree of multipart mails, and the decoded content of HTML and plain
// text parts and of an attached settings file. It is permissive: only an over-long line makes
// it give up.
#pragma once

#include <stdint.h>
#include <stdio.h>

// One message or part. Every text is a NUL-terminated heap copy owned by the record.
struct mime_s {
    char* hdr_mime_version;
    char* hdr_in_reply_to;
    char* hdr_references;
    char* hdr_return_path;
    char* hdr_date;
    char* hdr_message_id;
    char* hdr_subject;  // encoded words decoded
    char* hdr_from;     // encoded words decoded
    char* hdr_to;       // encoded words decoded
    char* hdr_cc;       // encoded words decoded
    char* hdr_content_type;  // media type without parameters
    char* boundary;          // of a multipart type, when not empty
    char* hdr_content_id;
    char* hdr_encoding;
    char* hdr_disposition;
    char* body;  // collected content followed by a NUL, or null
    int32_t body_length;
    int32_t body_capacity;
    mime_s* first_child;
    mime_s* next_part;
};

// Limits of the input: a line with its end, an unfolded header line, a name, a value, a media
// type and a boundary; and how deep multiparts may nest.
constexpr int MIME_MAX_LINE = 1001;
constexpr int MIME_MAX_HEADER = 8195;
constexpr int MIME_MAX_NAME = 255;
constexpr int MIME_MAX_VALUE = 1023;
constexpr int MIME_MAX_TYPE = 255;
constexpr int MIME_MAX_BOUNDARY = 251;
constexpr int MIME_MAX_DEPTH = 16;
// Most parts one message keeps, nested ones included: a command mail needs a handful. Lines of
// the parts past it are read over without a record or a content buffer, so a mail of endless
// boundary lines costs neither memory nor more than one pass.
constexpr int MIME_MAX_PARTS = 64;

mime_s* mime_create();
// Frees the record with its texts, content, parts and following siblings.
void mime_destroy(mime_s* record);
// A read of the input failed: what was parsed may be cut short or garbled and must not be used.
constexpr int MIME_READ_ERROR = -2;
// Parses `in` into `record` (fresh, boundary null for a whole message). -1 when the message
// holds an over-long line, MIME_READ_ERROR when a read failed (the records built so far stay
// valid for mime_destroy), else 0.
int mime_parsing(mime_s* record, FILE* in, const char* boundary);
// Reads only the header block of a whole message into `record` (fresh), so its sender can be
// checked before any body is read. -1 at an over-long line, MIME_READ_ERROR at a failed read,
// else 0.
int mime_parse_headers(mime_s* record, FILE* in);
// The first record of media type "text/html": the record, its following siblings with their
// parts, then its own parts. Null when none.
mime_s* mime_get_html(mime_s* record, int depth);
// The first record whose disposition contains `text`, in the same order.
mime_s* mime_get_attach_file(mime_s* record, int depth, const char* text);
// Prints the tree on standard output; returns 0.
int mime_dump(mime_s* record, int level);

// Splits a Content-Type value into its media type and (for multipart types) its boundary.
// `type` needs MIME_MAX_TYPE + 1 bytes, `boundary` MIME_MAX_BOUNDARY + 1; both start empty.
int parse_content_type(char* value, char* type, char* boundary);
// Trims blanks, TABs, CR and LF. trim_right cuts in place and returns the new length.
char* trim_left(char* text);
int trim_right(char* text);
char* trim(char* text);
