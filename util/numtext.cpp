// Numbers written in option values and settings.

#include "util/numtext.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

// Turns text into bounded numbers with the strto* functions and answers false for text that does
// not fit. Overflow shows in errno, so it is cleared before the calls that test it. The end
// pointer shows whether anything follows the number.
bool ParseWholeNumber(const char *text, uint64_t lo, uint64_t hi, uint64_t *out) {
  if (text == nullptr || *text == '\0') return false;
  // strtoull alone would skip blanks and wrap "-1" to 18446744073709551615, so only digits get
  // through to it.
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
  }
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool ParseLong(const char *text, long lo, long hi, long *out) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool ParseDecimal(const char *text, double *out, const char **rest) {
  const char *p = text;
  bool digits = false;
  while ((*p >= '0' && *p <= '9') || *p == '.') {
    if (*p != '.') digits = true;
    p++;
  }
  if (!digits) return false;
  // The copy keeps strtod from taking an exponent: "5e3" gives 5, with *rest at "e3".
  std::string num(text, static_cast<size_t>(p - text));
  if (num.find('.') != num.rfind('.')) return false;
  char *end = nullptr;
  *out = strtod(num.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(*out)) return false;
  *rest = p;
  return true;
}

bool ParseShare(const char *text, bool percent, double *out) {
  if (text == nullptr || text[0] == '\0') return false;
  char *end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  if (end == text || errno != 0) return false;
  double top = 1.0;
  if (*end == '%' && percent) {
    end++;
    top = 100.0;
  }
  // The negated test also refuses NaN, which fails both comparisons. "5%" gives 5 / 100 = 0.05.
  if (*end != '\0' || !(v >= 0.0 && v <= top)) return false;
  *out = v / top;
  return true;
}
