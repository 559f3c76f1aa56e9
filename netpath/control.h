// The control language of a running impairment: one command a line, read
// from the control socket or a scenario file, turned into new settings, and
// the answers in JSON. Pure: no sockets, no clock.
//
//   show                              settings and counters
//   set NAME VALUE [NAME VALUE...]    VALUE as on the command line, "up:" or
//                                     "down:" for one direction
//   clear all|NAME... [up|down|both]  back to no impairment
//   down [up|down|both]               drop everything, as a link gone away
//   up [up|down|both]                 and back

#ifndef VORNEX_NETPATH_CONTROL_H_
#define VORNEX_NETPATH_CONTROL_H_

#include <cstdint>
#include <string>

#include "libvornex/jsonline.h"
#include "netpath/impair.h"

// Longest command line taken, without its newline.
static const size_t kControlLineMax = 1024;

// The settings of both directions (0 up, 1 down) and whether each is down.
struct LinkSettings {
  ImpairSettings dir[2];
  bool down[2] = {false, false};
};

// What one direction has done so far.
struct DirCounters {
  uint64_t received = 0, forwarded = 0, corrupted = 0, duplicated = 0, reordered = 0;
  uint64_t undetected = 0;  // of the corrupted, those that kept the checksum
  uint64_t redrawn = 0;     // corruptions moved off a byte that made the checksum pass
  uint64_t dropped[eDrop_Count] = {0, 0, 0, 0, 0, 0};  // by eDropWhy_t
  uint64_t sendErrors = 0;
  uint64_t delaySumNs = 0;  // over the copies forwarded
};

enum eControlVerb_t {
  eControl_Show = 0,
  eControl_Change = 1,
};

// Limits that hold for the whole run: `limit` cannot grow past the datagram
// memory reserved at start-up, and `clear limit` returns to that value.
struct ControlLimits {
  uint32_t startLimit[2] = {1000, 1000};
};

// Parses command `line` (no newline) against the current settings `now`.
// For a change, *after holds the settings the command leaves; `now` is
// never touched, so a bad command changes nothing. Returns false with a
// one-line reason in *err.
bool ParseControlCommand(const std::string &line, const LinkSettings &now,
                         const ControlLimits &limits, eControlVerb_t *verb, LinkSettings *after,
                         std::string *err);

// The answer to `show`: {"ok":true,"t_ms":...,"up":{...},"down":{...}},
// each direction with its settings, its link state, its counters and
// `held` datagrams waiting. No newline.
std::string ControlStatusJson(const LinkSettings &s, const DirCounters counters[2],
                              const uint32_t held[2], uint64_t sinceStartNs);

// The answer to a change: {"ok":true,"t_ms":N}.
std::string ControlOkJson(uint64_t sinceStartNs);

// The answer to a bad command: {"ok":false,"error":"..."}.
std::string ControlErrorJson(const std::string &error);

// The counters of one direction as fields of `line`: received, forwarded,
// corrupted, undetected, redrawn, duplicated, reordered, send_failed, held (`held` datagrams
// waiting), delay_avg_ms, and dropped {total, list, loss, burst, queue,
// down}, where total counts failed sends too.
void DirCountersJson(const DirCounters &c, uint32_t held, vornex::JsonLine *line);

// `text` fit for a message line on a terminal: control bytes, DEL and
// bytes above 0x7f (and the backslash) written visibly as \xNN.
std::string VisibleText(const std::string &text);

// `text` as the inside of a JSON string: quotes, backslashes and control
// characters escaped, bytes above 0x7f written as \u00XX.
std::string JsonEscape(const std::string &text);

#endif  // VORNEX_NETPATH_CONTROL_H_
