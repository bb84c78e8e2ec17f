// Mail composition, the outbox and trash folders, and the small text codecs that the mail and
// tracking code share (URL encoding, quoted-printable, RFC 2047 encoded words, MD5 texts).
// The header and part writers are plain functions over a stream opened by the caller; every
// line they write ends with CR LF.
#pragma once

#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

struct mime_s;

// Folders of the notification service (logical paths).
constexpr const char* TRAMO_OUTBOX_DIR = "/tmp/network/outbox";
constexpr const char* TRAMO_INBOX_DIR = "/tmp/network/inbox";
// Discarded files. Absolute and created on first use, so a discard never depends on the
// working directory the program was started in.
constexpr const char* TRAMO_TRASH_DIR = "/tmp/network/trash";

// Limits of a queue folder: files beyond the newest 250, and older files once the newer ones
// reach 100 MiB of allocated 512-byte blocks, are removed before a new name is drawn.
constexpr int OUTBOX_MAX_FILES = 250;
constexpr long OUTBOX_MAX_BLOCKS = 204800;

// ---- header and part writers (each returns 0) ------------------------------------------------
// Every header value goes out without CR, LF or other control characters, so a value taken
// from a received mail can never add header lines (or recipients) to a queued mail.
int email_from_header(FILE* out, const char* address);
// `list`: addresses separated by ';' or ','; the first gives the To line, the others one Cc line.
int email_rcpt_header(FILE* out, const char* list);
int email_subject_header(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int email_date_header(FILE* out, long time);
int email_return_rcpt_header(FILE* out, const char* address);  // writes nothing
// "Message-ID: <unique@tramo>".
int email_message_id_header(FILE* out, const char* unique);
int email_reply2_header(FILE* out, const char* message_id, const char* references);
int email_reply_header(FILE* out, const mime_s* mail);
// The header lines from "MIME-Version" to the preamble, with the multipart boundary.
int email_mime_header(FILE* out, const char* boundary);
int email_attach_html(FILE* out, const char* data, int length, const char* boundary);
// Reads `in` from its position to its end; `in` stays open. `content_id` may be null.
int email_attach_file(FILE* out, FILE* in, const char* boundary, const char* content_type, const char* name,
                      const char* content_id);
int email_attach_mem(FILE* out, const char* data, int length, const char* boundary, const char* content_type,
                     const char* name, const char* content_id, int base64);
// The closing boundary line and an empty line.
int email_close_boundary(FILE* out, const char* boundary);
// Writes the multipart boundary of a mail ("----" unique ".tramo") into `out` (at least 48 bytes).
char* email_make_boundary(char* out);

// Keeps the text inside each <...> and the ';' between them; a text without '<' is copied whole.
// A null text leaves `out` untouched. `out` needs strlen(text) + 1 bytes. Returns `out`.
char* email_strip_tag(const char* text, char* out);

// ---- names, trimming, trash ------------------------------------------------------------------
// 32 uppercase hex digits and a NUL (33 bytes): MD5 of a call counter, time() and times().
char* get_unique_text(char* out);
// Trim `folder`, then write the next "%s/%04d_%s.eml" (or ".sms") into `path` (at least 256
// bytes). Returns `path`.
char* get_mail_name(const char* folder, char* path, const char* unique);
char* get_sms_name(const char* folder, char* path, const char* unique);
// As get_mail_name without the trim: the inbox's mails may not have been read yet, and are never
// removed to make room (the mailbox check keeps the inbox within its budget by fetching less).
char* get_inbox_name(const char* folder, char* path, const char* unique);
// Paths of the queued "NNNN_*.eml" files and, with `with_sms`, "NNNN_*.sms" files of a folder,
// in ascending byte order (the order of queuing).
std::vector<std::string> outbox_list(const char* folder, bool with_sms);
// The numbering of a queue folder changes only under this lock (the renumbering once 9999 is
// taken). The sender holds it from listing or taking a queued file until it removed the file it
// sent, so a file is never renamed between its sending and its removal.
std::recursive_mutex& outbox_lock();
// Renumberings so far: names listed under an older count may have changed.
unsigned outbox_generation();
// Removes the oldest queued files beyond the count and block limits. Returns the files removed.
int outbox_trim(const char* folder, int max_files = OUTBOX_MAX_FILES, long max_blocks = OUTBOX_MAX_BLOCKS);
// Moves a numbered file into the trash (renumbered there), or removes any other file.
// A file that cannot be moved is removed. Returns 0.
int trash(const char* path);
// Moves every mail of `folder` whose unique part is `unique` into the trash; returns how many.
int unlink_email(const char* folder, const char* unique);

// ---- writing a queued file -------------------------------------------------------------------
// A queued file is written under "<path>.tmp" (a name the folder listings never match) and
// renamed to `path` once complete and synced, so the sender never takes a half-written mail.
// Returns the open stream, or null.
FILE* outbox_open(const char* path);
// Flushes, syncs, closes and renames the file to `path`; should a file of that name exist, the
// new one gets "_1", "_2", ... before its extension instead of replacing it. The final name is
// written back into `path` (at least 256 bytes). On any failure the temporary file is removed
// and -1 returned.
int outbox_commit(FILE* f, char* path);
// Closes and removes an unfinished file.
void outbox_discard(FILE* f, const char* path);
// Queues a file made whole in memory: one write of `len` bytes to "<path>.tmp", one sync, and the
// rename into place (the folder flushed), so a slow card costs a few of its calls whatever the
// size. Names as outbox_commit; on failure nothing is left under either name and -1 returned.
int outbox_put(char* path, const void* data, size_t len);
// Queues an SMS file in `folder`: "To: numbers", an empty line, the text. The final path is
// written into `path` (at least 256 bytes). 0 or -1.
int outbox_write_sms(const char* folder, const char* numbers, const char* text, char* path);

// ---- digests and codecs ----------------------------------------------------------------------
// 32 uppercase hex digits of the MD5 of a file (of no bytes when it cannot be opened).
char* md5sum(const char* path, char* out);
// The same of a memory block.
char* md5sum_mem(const void* data, int length, char* out);
// '+' for a blank, '%XX' for bytes outside [-./0-9:@A-Z\_a-z]; null when the result does not fit.
char* URLencode(const char* src, char* dst, int size);
// Decodes one quoted-printable line and appends '\n' unless it ends in a soft break; returns the
// bytes written (no NUL). `dst` needs strlen(src) + 1 bytes.
int DecodeQuotedPrintable(char* src, char* dst, int size);
// Decodes RFC 2047 encoded words; `dst` needs strlen(src) + 1 bytes. Returns `dst`.
char* decoded_word(const char* src, char* dst);
// Replaces blanks and bytes of 0x80 and above by '_', in place. Returns 0.
int fixup_safe_path(char* text);
// One encoded word "=?utf-8?B?...?=" of the whole text, bounded by `size`. Returns `out`.
char* encoded_word(const char* text, char* out, int size);
// Copies `src` without CR, LF and other control characters; `dst` needs strlen(src) + 1 bytes.
char* strip_control(const char* src, char* dst);
// A value as HTML text: & < > " ' escaped, control characters other than TAB dropped. Settings
// such as the vehicle id go into mail bodies through it.
std::string html_escape(const char* text);
