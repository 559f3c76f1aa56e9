// Probabilities from the command line.

#include "libvornex/probability.h"

#include <cstdlib>
#include <cstring>

namespace vornex {

bool ParseProbability(const char *text, double *out) {
  if (text == nullptr) return false;
  size_t digits = 0;
  size_t points = 0;
  size_t n = 0;
  for (; text[n] != '\0'; n++) {
    char c = text[n];
    if (c >= '0' && c <= '9') {
      digits++;
    } else if (c == '.') {
      points++;
    } else {
      break;
    }
  }
  if (digits == 0 || points > 1) return false;
  bool percent = strcmp(text + n, "%") == 0;
  if (!percent && text[n] != '\0') return false;
  // Only digits and one point: strtod reads exactly these n bytes.
  double v = strtod(text, nullptr);
  double top = percent ? 100.0 : 1.0;
  if (!(v >= 0.0 && v <= top)) return false;
  *out = v / top;
  return true;
}

}  // namespace vornex
