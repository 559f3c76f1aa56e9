// Probabilities as every program takes them on its command line: a
// fraction (0.05) or a percentage (5%).

#ifndef VORNEX_PROBABILITY_H_
#define VORNEX_PROBABILITY_H_

namespace vornex {

// Reads `text`: decimal digits with at most one point (not the point
// alone, no sign, exponent or spaces), then nothing, or "%" for a
// percentage. A fraction must be 0 to 1, a percentage 0% to 100%. Returns
// false for anything else; otherwise *out holds the fraction.
bool ParseProbability(const char *text, double *out);

}  // namespace vornex

#endif  // VORNEX_PROBABILITY_H_
