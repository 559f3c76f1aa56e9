// The record files of a program on the path (vornex-proxy, vornex-link):
// the pcap capture and the event log. Neither ever makes forwarding wait
// for its reader; a file that fails or whose reader falls behind is told on
// standard error in the program's name and makes its exit status say so.

#ifndef VORNEX_NETPATH_PATHOUTPUTS_H_
#define VORNEX_NETPATH_PATHOUTPUTS_H_

#include <cstdint>
#include <string>

#include "netpath/pathlog.h"
#include "netpath/pcap.h"

class PathOutputs {
 public:
  // How long Close() waits for a reader that is behind, at most.
  static const uint64_t kDrainNs = 1000000000ull;

  // `program` names the program in its messages ("vornex-proxy"); the paths
  // are those of --pcap and --events. Nothing is opened here: the caller
  // opens pcap() and events() (their paths are given again there).
  PathOutputs(const char *program, const std::string &pcapPath, const std::string &eventsPath);

  PcapWriter &pcap() { return pcap_; }
  LiveEventLog &events() { return events_; }

  // Reports that the output of option `what` ("--pcap"), file `path`, could
  // not be written for the reason `err`; nothing more goes to it.
  void Failed(const char *what, const std::string &path, int err);
  // The pcap file could not be written: it is closed and reported.
  void PcapFailed(int err);
  // The event log could not be written: it is closed and reported.
  void EventsFailed(int err);
  // Something else the program writes (standard output) was cut short.
  void MarkFailed() { failed_ = true; }

  // Writes what the files hold, at most every 100 ms of `nowNs`, so that a
  // reader that was behind gets it as soon as it takes more; says once per
  // file that records are being dropped.
  void Pump(uint64_t nowNs);
  // Writes out and closes both files, waiting for their readers until
  // `deadlineNs` (monotonic) at most. Returns false when anything written
  // was incomplete (reported here or before).
  bool Close(uint64_t deadlineNs);

  bool failed() const { return failed_; }

 private:
  const char *program_;
  std::string pcapPath_, eventsPath_;
  PcapWriter pcap_;
  LiveEventLog events_;
  uint64_t pumpedNs_ = 0;
  bool dropsNoted_[2] = {false, false};  // --pcap, --events
  bool failed_ = false;
};

#endif  // VORNEX_NETPATH_PATHOUTPUTS_H_
