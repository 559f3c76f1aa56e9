// The JSON line of a finished transfer.

#include "transferjson.h"

#include <arpa/inet.h>

#include <cstdio>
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
    case eTransferEnd_Incomplete:
      return "incomplete";
  }
  return "unknown";
}

// The length of the valid UTF-8 sequence at `s` (1 to 4), or 0 when the
// byte there does not start one. Never reads past a zero byte.
static size_t utf8Length(const unsigned char *s) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80;  // the range of the second byte
  unsigned char hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong form
    if (c == 0xed) hi = 0x9f;  // no surrogate
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;  // no overlong form
    if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < n; i++) {
    if (s[i] < 0x80 || s[i] > 0xbf) return 0;
  }
  return n;
}

// Appends `n` bytes at out[*at] when they fit before the terminator's room;
// else marks the output full, so that nothing after is appended either.
static void append(char *out, size_t outLen, size_t *at, bool *full, const char *text, size_t n) {
  if (*full || outLen == 0 || n > outLen - 1 - *at) {
    *full = true;
    return;
  }
  memcpy(out + *at, text, n);
  *at += n;
}

// The escape that shows byte `c` in a line of text.
static void escapeByte(unsigned char c, char *esc, size_t escLen) {
  switch (c) {
    case '\n':
      snprintf(esc, escLen, "\\n");
      break;
    case '\t':
      snprintf(esc, escLen, "\\t");
      break;
    case '\r':
      snprintf(esc, escLen, "\\r");
      break;
    case '\\':
      snprintf(esc, escLen, "\\\\");
      break;
    default:
      snprintf(esc, escLen, "\\x%02x", c);
  }
}

void textName(const char *name, char *out, size_t outLen) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
  size_t at = 0;
  bool full = false;
  while (*s != '\0') {
    size_t n = utf8Length(s);
    // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
    bool c1 = n == 2 && s[0] == 0xc2 && s[1] <= 0x9f;
    if (n == 0 || c1 || *s < 0x20 || *s == 0x7f || *s == '\\') {
      size_t take = c1 ? 2 : 1;
      for (size_t i = 0; i < take; i++) {
        char esc[8];
        escapeByte(s[i], esc, sizeof esc);
        append(out, outLen, &at, &full, esc, strlen(esc));
      }
      s += take;
      continue;
    }
    append(out, outLen, &at, &full, reinterpret_cast<const char *>(s), n);
    s += n;
  }
  if (outLen > 0) out[at] = '\0';
}

void jsonName(const char *name, char *out, size_t outLen) {
  static const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
  const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
  size_t at = 0;
  bool full = false;
  while (*s != '\0') {
    size_t n = utf8Length(s);
    if (n == 0) {
      append(out, outLen, &at, &full, kReplacement, 3);
      s++;
      continue;
    }
    append(out, outLen, &at, &full, reinterpret_cast<const char *>(s), n);
    s += n;
  }
  if (outLen > 0) out[at] = '\0';
}

void transferSummary_json(const transferSummary *s, int pid, vornex::JsonLine *line) {
  // IPv4 clients in their own form, not the mapped one the socket shows.
  char ip[INET6_ADDRSTRLEN] = "?";
  if (IN6_IS_ADDR_V4MAPPED(&s->addr)) {
    inet_ntop(AF_INET, &s->addr.s6_addr[12], ip, sizeof ip);
  } else {
    inet_ntop(AF_INET6, &s->addr, ip, sizeof ip);
  }
  char raw[kMaxNameLen + 1];
  memcpy(raw, s->name, sizeof raw);
  raw[kMaxNameLen] = '\0';
  char name[kShownNameLen];
  jsonName(raw, name, sizeof name);
  line->Str("program", "server");
  line->Int("pid", pid);
  line->Str("client", ip);
  line->Uint("port", ntohs(s->port));
  line->Str("file", name);
  line->Str("result", transferEndWord(s->end));
  line->Str("error", s->err != 0 ? strerror(s->err) : nullptr);
  line->Int("errno", s->err);
  line->Uint("bytes", s->bytes);
  line->Uint("pdus", s->pdus);
  line->Uint("missing", s->missing);
  line->Uint("buffered", s->buffered);
  line->Num("seconds", s->seconds, 6);
  line->Uint("sent", s->sent);
  line->Uint("seqno_total", s->seqTotal);
  line->Uint("seqno_unique", s->seqUnique);
}
