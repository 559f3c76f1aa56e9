// The JSON line of a finished transfer.

#include "transferjson.h"

#include <arpa/inet.h>

#include <cstring>

const char *transferEndWord(eTransferEnd_t end) {
  switch (end) {
    case eTransferEnd_Stored:
      return "stored";
    case eTransferEnd_BadRequest:
      return "bad_request";
    case eTransferEnd_CannotOpen:
      return "cannot_open";
    case eTransferEnd_CannotWrite:
      return "cannot_write";
    case eTransferEnd_Stalled:
      return "stalled";
    case eTransferEnd_Silent:
      return "silent";
  }
  // No case matches only when the value is outside the enumeration; leaving out a default lets
  // compilers warn about an ending without a word.
  return "unknown";
}

void transferSummary_json(const transferSummary *s, int pid, vornex::JsonLine *line) {
  // IPv4 clients in their own form, not the mapped one the socket shows.
  char ip[INET6_ADDRSTRLEN] = "?";
  if (IN6_IS_ADDR_V4MAPPED(&s->addr)) {
    // A mapped address is ten zero bytes, two 0xff bytes, then the IPv4 address, hence offset 12.
    inet_ntop(AF_INET, &s->addr.s6_addr[12], ip, sizeof ip);
  } else {
    inet_ntop(AF_INET6, &s->addr, ip, sizeof ip);
  }
  char name[kMaxNameLen + 1];
  // Copies the whole array, then overwrites its last byte, so the text is terminated even if
  // s->name has no terminator.
  memcpy(name, s->name, sizeof name);
  name[kMaxNameLen] = '\0';
  line->Str("program", "server");
  line->Int("pid", pid);
  line->Str("client", ip);
  line->Uint("port", ntohs(s->port));
  line->Str("file", name);
  line->Str("result", transferEndWord(s->end));
  // strerror(0) also returns a text, so success needs an explicit null.
  line->Str("error", s->err != 0 ? strerror(s->err) : nullptr);
  line->Int("errno", s->err);
  line->Uint("bytes", s->bytes);
  line->Uint("pdus", s->pdus);
  line->Num("seconds", s->seconds, 6);
  line->Uint("sent", s->sent);
  line->Uint("seqno_total", s->seqTotal);
  line->Uint("seqno_unique", s->seqUnique);
}
