// One JSON object on one line, in a fixed buffer.

#include "libvornex/jsonline.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vornex {

// Depth starts at 1 because the outermost brace is already open, and the object at depth d keeps
// its comma flag in first_[d - 1].
JsonLine::JsonLine() : len_(0), spoiled_(false), finished_(false), depth_(1) {
  for (bool &f : first_) f = true;
  PutChar('{');
}

// Appends a piece whole or not at all. len_ never passes kJsonLineCap, so the subtraction cannot
// wrap: with 4090 bytes held, 6 more fit and 7 spoil the line. Once spoiled, shorter pieces are
// refused too, which leaves no gap in the middle of the text.
void JsonLine::Put(const char *text, size_t n) {
  if (spoiled_ || n > kJsonLineCap - len_) {
    spoiled_ = true;
    return;
  }
  memcpy(buf_ + len_, text, n);
  len_ += n;
}

void JsonLine::PutChar(char c) { Put(&c, 1); }

void JsonLine::PutEscaped(const char *text) {
  PutChar('"');
  for (const char *p = text; *p != '\0'; p++) {
    // Where char is signed, a byte of 0x80 or above would be negative and pass for a control byte
    // below.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      char esc[2] = {'\\', static_cast<char>(c)};
      Put(esc, sizeof esc);
    } else if (c < 0x20) {
      char esc[8];
      int n = snprintf(esc, sizeof esc, "\\u%04x", c);
      Put(esc, static_cast<size_t>(n));
    } else {
      PutChar(static_cast<char>(c));
    }
  }
  PutChar('"');
}

// A field added after Finish spoils the line, so a repeated Finish then returns null.
void JsonLine::Key(const char *key) {
  if (finished_ || depth_ < 1) {
    spoiled_ = true;
    return;
  }
  if (!first_[depth_ - 1]) PutChar(',');
  first_[depth_ - 1] = false;
  PutEscaped(key);
  PutChar(':');
}

void JsonLine::Str(const char *key, const char *value) {
  Key(key);
  if (value == nullptr) {
    Put("null", 4);
  } else {
    PutEscaped(value);
  }
}

void JsonLine::Uint(const char *key, uint64_t value) {
  Key(key);
  char text[24];
  int n = snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  Put(text, static_cast<size_t>(n));
}

void JsonLine::Int(const char *key, int64_t value) {
  Key(key);
  char text[24];
  int n = snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  Put(text, static_cast<size_t>(n));
}

void JsonLine::Num(const char *key, double value, int decimals) {
  Key(key);
  if (!std::isfinite(value)) {
    Put("null", 4);
    return;
  }
  // printf takes a negative precision as none given and would write six decimals.
  if (decimals < 0) decimals = 0;
  if (decimals > 9) decimals = 9;
  char text[64];
  int n = snprintf(text, sizeof text, "%.*f", decimals, value);
  // Past the buffer (a number above 10^50) it cannot be written whole.
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
    spoiled_ = true;
    return;
  }
  Put(text, static_cast<size_t>(n));
}

void JsonLine::Bool(const char *key, bool value) {
  Key(key);
  if (value) {
    Put("true", 4);
  } else {
    Put("false", 5);
  }
}

void JsonLine::Open(const char *key) {
  Key(key);
  if (depth_ >= kJsonLineDepth) {
    spoiled_ = true;
    return;
  }
  PutChar('{');
  // An earlier object at this depth may have cleared the flag.
  first_[depth_] = true;
  depth_++;
}

void JsonLine::Close() {
  // The outermost object is left for Finish to close.
  if (depth_ <= 1) {
    spoiled_ = true;
    return;
  }
  PutChar('}');
  depth_--;
}

const char *JsonLine::Finish(size_t *len) {
  if (!finished_) {
    while (depth_ > 0) {
      PutChar('}');
      depth_--;
    }
    PutChar('\n');
    finished_ = true;
  }
  if (spoiled_) {
    *len = 0;
    return nullptr;
  }
  *len = len_;
  return buf_;
}

// Only an interrupted write, which wrote nothing, is retried. A short write fails with EIO, since
// the rest, sent separately, could land behind another process's line.
bool WriteJsonLine(int fd, JsonLine *line) {
  size_t len = 0;
  const char *text = line->Finish(&len);
  if (text == nullptr) {
    errno = EOVERFLOW;
    return false;
  }
  for (;;) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(len)) return true;
    if (n >= 0) errno = EIO;
    return false;
  }
}

}  // namespace vornex
