// The server's account of one finished transfer, as the JSON line a child
// writes when it ends (server --json): who sent which file, how it ended,
// what was stored, and the sequence-number counts of the library's report.

#ifndef VORNEX_TRANSFERJSON_H_
#define VORNEX_TRANSFERJSON_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "libvornex/jsonline.h"
#include "pdu.h"

// How a child's transfer ended.
enum eTransferEnd_t {
  eTransferEnd_Stored = 0,   // the EOF was acknowledged: the file is whole
  eTransferEnd_BadRequest,   // the request itself was refused (window, buffer size, name)
  eTransferEnd_CannotOpen,   // the file could not be created
  eTransferEnd_CannotWrite,  // a write failed, or the file lost its name
  eTransferEnd_Stalled,      // nothing new was written for the stall time
  eTransferEnd_Silent,       // the client fell silent before its EOF
  eTransferEnd_Incomplete,   // the EOF came with PDUs missing: acknowledged, not stored
};

struct transferSummary {
  struct in6_addr addr;  // the client
  in_port_t port;        // network byte order
  char name[kMaxNameLen + 1];
  eTransferEnd_t end;
  int err;            // the errno of a refusal or failure, 0 for none
  uint64_t bytes;     // written to the file
  uint32_t pdus;      // data PDUs written, in order
  uint32_t missing;   // at an incomplete EOF: PDUs below the highest received never written
  uint32_t buffered;  // and PDUs received behind the gap, held but never written
  double seconds;     // from the request to the end
  uint32_t sent;      // datagrams the child sent (the library's MSG# count)
  size_t seqTotal;    // the library's SeqNo report: datagrams counted
  size_t seqUnique;   // and distinct sequence numbers among them
};

// The word for `end` in the JSON line ("stored", "cannot_write", ...).
const char *transferEndWord(eTransferEnd_t end);

// Fills `line` with the summary's fields: program, pid, client (address
// and port), file, result, error (null, or the system's text), errno,
// bytes, pdus, missing, buffered, seconds, sent, seqno_total and
// seqno_unique. The file's name is made valid UTF-8 first (jsonName).
void transferSummary_json(const transferSummary *s, int pid, vornex::JsonLine *line);

// Room for a file name of kMaxNameLen bytes in either form below, with its
// terminator: every byte may take four (\xHH, or U+FFFD in UTF-8's three).
static const size_t kShownNameLen = 4 * kMaxNameLen + 1;

// The zero-terminated `name` for a line of text: control bytes (below
// 0x20, 0x7f, and the C1 controls U+0080 to U+009F), bytes that are not
// part of valid UTF-8, and the backslash are shown as escapes (\n, \t,
// \r, \\, else \xHH for each byte), so that no name can end a line or
// drive a terminal. Writes at most `outLen` bytes with the terminator.
void textName(const char *name, char *out, size_t outLen);

// The zero-terminated `name` as valid UTF-8 for a JSON string: each byte
// that is not part of a valid UTF-8 sequence (a stray continuation byte,
// a sequence cut short, an overlong form, a surrogate, a code point past
// U+10FFFF, 0xC0, 0xC1, 0xF5 to 0xFF) becomes U+FFFD; everything else is
// kept, and the JSON writer escapes control bytes. Writes at most
// `outLen` bytes with the terminator.
void jsonName(const char *name, char *out, size_t outLen);

#endif  // VORNEX_TRANSFERJSON_H_
