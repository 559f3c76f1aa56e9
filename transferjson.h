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
};

struct transferSummary {
  struct in6_addr addr;  // the client
  in_port_t port;        // network byte order
  char name[kMaxNameLen + 1];
  eTransferEnd_t end;
  int err;           // the errno of a refusal or failure, 0 for none
  uint64_t bytes;    // written to the file
  uint32_t pdus;     // data PDUs written, in order
  double seconds;    // from the request to the end
  uint32_t sent;     // datagrams the child sent (the library's MSG# count)
  size_t seqTotal;   // the library's SeqNo report: datagrams counted
  size_t seqUnique;  // and distinct sequence numbers among them
};

// The word for `end` in the JSON line ("stored", "cannot_write", ...).
const char *transferEndWord(eTransferEnd_t end);

// Fills `line` with the summary's fields: program, pid, client (address
// and port), file, result, error (null, or the system's text), errno,
// bytes, pdus, seconds, sent, seqno_total and seqno_unique.
void transferSummary_json(const transferSummary *s, int pid, vornex::JsonLine *line);

#endif  // VORNEX_TRANSFERJSON_H_
