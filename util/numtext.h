// Numbers written in option values and settings: whole numbers and
// decimals with bounds, each read whole (nothing may follow unless the
// caller asks for the rest). Depends on nothing else of this project.
// Probabilities ("0.05", "5%") are the library's own: libvornex/probability.h.

#ifndef VORNEX_UTIL_NUMTEXT_H_
#define VORNEX_UTIL_NUMTEXT_H_

#include <cstdint>

// Reads a whole number from lo to hi written in decimal digits only: no
// sign, no blanks, leading zeros allowed. False for anything else,
// including a number past 64 bits and a null `text`; *out is then untouched.
bool ParseWholeNumber(const char *text, uint64_t lo, uint64_t hi, uint64_t *out);

// Reads a whole number from lo to hi as strtol reads one in base 10, so
// leading white space and a sign are allowed, and nothing may follow. False
// for an empty or null `text` or one out of range; *out is then untouched.
bool ParseLong(const char *text, long lo, long hi, long *out);

// Reads the decimal number at the start of `text`: digits with at most one
// point, at least one digit (".5", "5."), no sign or blanks. *rest points
// past it (at a unit, say). False when there is no such number.
bool ParseDecimal(const char *text, double *out, const char **rest);

// Reads a share as strtod reads a number (leading white space, a sign, an
// exponent and hexadecimal allowed), from 0 to 1, or, with `percent`, also a
// percentage from 0% to 100% given as a share. Nothing may follow. False
// otherwise; *out is then untouched.
bool ParseShare(const char *text, bool percent, double *out);

#endif  // VORNEX_UTIL_NUMTEXT_H_
