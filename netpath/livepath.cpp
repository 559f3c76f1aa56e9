#include "netpath/livepath.h"

LivePath::LivePath(const ImpairSettings dir[2], long seed)
    : imp_{Impairer(dir[0], seed, 0), Impairer(dir[1], seed, 1)} {
  for (int d = 0; d < 2; d++) {
    link_.dir[d] = dir[d];
    // Kept apart from link_, whose limits later changes may replace.
    limits_.startLimit[d] = dir[d].limit;
  }
}

bool LivePath::LoadScenario(const std::string &text, const std::string &name, std::string *err) {
  return ParseScenario(text, name, link_, limits_, &steps_, err);
}

void LivePath::Apply(const LinkSettings &after) {
  link_ = after;
  for (int d = 0; d < 2; d++) {
    imp_[d].Change(after.dir[d]);
    imp_[d].SetDown(after.down[d]);
  }
}

std::string LivePath::Control(const std::string &line, uint64_t nowNs, bool *changed,
                              std::string *refused) {
  *changed = false;
  refused->clear();
  eControlVerb_t verb;
  LinkSettings after;
  if (!ParseControlCommand(line, link_, limits_, &verb, &after, refused)) {
    return ControlErrorJson(*refused);
  }
  uint64_t since = nowNs - startNs_;
  if (verb == eControl_Show) return ControlStatusJson(link_, stats_, held_, since);
  Apply(after);
  *changed = true;
  return ControlOkJson(since);
}

bool LivePath::NextDueStep(uint64_t nowNs, std::string *command, std::string *refused) {
  refused->clear();
  // A step is due at its exact time too. One call takes one step, so callers repeat until false.
  if (nextStep_ >= steps_.size() || startNs_ + steps_[nextStep_].atNs > nowNs) return false;
  // Advances before parsing, so a failing step is passed over and not tried again.
  const ScenarioStep &step = steps_[nextStep_++];
  *command = step.command;
  eControlVerb_t verb;
  LinkSettings after;
  std::string err;
  // Checked when loaded; a step cannot fail here, but it is not trusted.
  if (!ParseControlCommand(step.command, link_, limits_, &verb, &after, &err) ||
      verb != eControl_Change) {
    *refused = std::to_string(step.line) + ": " + err;
    return true;
  }
  Apply(after);
  return true;
}

uint64_t LivePath::NextStepNs() const {
  return nextStep_ < steps_.size() ? startNs_ + steps_[nextStep_].atNs : 0;
}

Fate LivePath::Decide(int dir, uint8_t *data, size_t len, uint64_t nowNs) {
  DirCounters &st = stats_[dir];
  st.received++;
  Fate f = imp_[dir].Decide(data, len, nowNs, held_[dir]);
  if (f.dropped != eDrop_None) {
    st.dropped[f.dropped]++;
    return f;
  }
  if (f.corrupted) st.corrupted++;
  if (f.undetected) st.undetected++;
  if (f.redrawn) st.redrawn++;
  if (f.duplicated) st.duplicated++;
  if (f.reordered) st.reordered++;
  return f;
}

void LivePath::Sent(int dir, bool ok, uint64_t delayNs) {
  // Falls whether or not the send worked. Each call needs an earlier Held(), or the unsigned count
  // wraps.
  held_[dir]--;
  DirCounters &st = stats_[dir];
  if (ok) {
    st.forwarded++;
    st.delaySumNs += delayNs;
  } else {
    st.sendErrors++;
  }
}
