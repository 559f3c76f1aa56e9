// A path's impairments while it runs: the Impairer of each direction, the
// settings in force, the counters, and the changes made to them by control
// commands and by a scenario's steps. No sockets and no clock: times come in
// as nanoseconds of CLOCK_MONOTONIC; the caller writes the trace and the
// event-log lines of each change it is told about.

#ifndef VORNEX_NETPATH_LIVEPATH_H_
#define VORNEX_NETPATH_LIVEPATH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "netpath/control.h"
#include "netpath/impair.h"
#include "netpath/scenario.h"

class LivePath {
 public:
  // Starts both directions from `dir` with generators seeded from `seed`.
  LivePath(const ImpairSettings dir[2], long seed);

  // Reads scenario `text` (from file `name`), checked against the starting
  // settings. Returns false with "NAME:LINE: reason" in *err.
  bool LoadScenario(const std::string &text, const std::string &name, std::string *err);

  // Scenario times count from `nowNs`.
  void SetStart(uint64_t nowNs) { startNs_ = nowNs; }

  // Answers control command `line` in one line of JSON. A change is put in
  // force and *changed set; a bad command changes nothing and leaves the
  // reason in *refused (empty otherwise).
  std::string Control(const std::string &line, uint64_t nowNs, bool *changed, std::string *refused);

  // Takes the next scenario step due by `nowNs`, if any, and returns true;
  // false when none is due. The step is put in force with its command in
  // *command, or, should it fail against the settings now in force, changes
  // nothing and leaves "LINE: reason" in *refused (empty otherwise).
  bool NextDueStep(uint64_t nowNs, std::string *command, std::string *refused);

  // When the next scenario step is due, or 0 when none is left.
  uint64_t NextStepNs() const;

  // Decides the fate of a packet of direction `dir`, `len` bytes at `data`,
  // arriving at `nowNs`, and counts it (received, dropped, corrupted, ...).
  // Every copy it lets through must be counted by Held() until it leaves.
  Fate Decide(int dir, uint8_t *data, size_t len, uint64_t nowNs);

  // The IP packet that carries the next datagram of direction `dir`, for
  // --ecn (Impairer::CarriedIn).
  void CarriedIn(int dir, uint8_t *ip, size_t len) { imp_[dir].CarriedIn(ip, len); }

  // Counts a copy of direction `dir` held, or gone: sent after `delayNs`,
  // or failed to send.
  void Held(int dir) { held_[dir]++; }
  void Sent(int dir, bool ok, uint64_t delayNs);

  // Counts a held copy of direction `dir` gone unsent and uncounted: the
  // peer it waited for went away.
  void Discarded(int dir) { held_[dir]--; }

  const DirCounters &counters(int dir) const { return stats_[dir]; }
  uint32_t held(int dir) const { return held_[dir]; }
  uint64_t startNs() const { return startNs_; }
  const LinkSettings &settings() const { return link_; }

 private:
  void Apply(const LinkSettings &after);

  Impairer imp_[2];
  LinkSettings link_;
  ControlLimits limits_;
  DirCounters stats_[2];
  uint32_t held_[2] = {0, 0};
  std::vector<ScenarioStep> steps_;
  size_t nextStep_ = 0;
  uint64_t startNs_ = 0;
};

#endif  // VORNEX_NETPATH_LIVEPATH_H_
