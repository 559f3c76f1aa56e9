// One JSON object on one line, built in a fixed buffer: the summaries the
// programs write with --json. Nothing is allocated, so a summary can be
// written at exit or after a fork as safely as a plain line of text.

#ifndef VORNEX_JSONLINE_H_
#define VORNEX_JSONLINE_H_

#include <cstddef>
#include <cstdint>

namespace vornex {

// Room for one summary: a few dozen fields and a file name of at most a
// few hundred bytes, escaped.
constexpr size_t kJsonLineCap = 4096;
// Objects nested in one another, the outermost included.
constexpr int kJsonLineDepth = 4;

class JsonLine {
 public:
  // An open object, "{".
  JsonLine();

  // Adds "key":value to the innermost open object. A null string is
  // written as null; control bytes, quotes and backslashes are escaped,
  // and other bytes pass as they are.
  void Str(const char *key, const char *value);
  void Uint(const char *key, uint64_t value);
  void Int(const char *key, int64_t value);
  // A number with `decimals` digits after the point; NaN and the
  // infinities, which JSON cannot hold, are written as null.
  void Num(const char *key, double value, int decimals);
  void Bool(const char *key, bool value);

  // Opens an object as the value of `key`; Close() ends it. Opening past
  // kJsonLineDepth spoils the line.
  void Open(const char *key);
  void Close();

  // Closes every open object and ends the line with "\n"; later calls
  // add nothing. Returns the text and its length in *len, or null when the
  // line did not fit (or was spoiled): a summary is written whole or not
  // at all.
  const char *Finish(size_t *len);

 private:
  void Key(const char *key);
  void Put(const char *text, size_t n);
  void PutChar(char c);
  void PutEscaped(const char *text);

  char buf_[kJsonLineCap];
  size_t len_;
  bool spoiled_;
  bool finished_;
  int depth_;
  bool first_[kJsonLineDepth];  // no field yet in the object at this depth
};

// Writes `line` (finished with Finish) to `fd` with one write(2), so that
// lines that several processes append to one file (O_APPEND) stay whole.
// Returns false, with errno set, when it was not written in full.
bool WriteJsonLine(int fd, JsonLine *line);

}  // namespace vornex

#endif  // VORNEX_JSONLINE_H_
