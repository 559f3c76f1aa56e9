#include "netpath/pathoutputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libvornex/dbg_print.h"

// Outputs held for a reader that is behind are written at least this often.
static const uint64_t kPumpNs = 100000000ull;

PathOutputs::PathOutputs(const char *program, const std::string &pcapPath,
                         const std::string &eventsPath)
    : program_(program), pcapPath_(pcapPath), eventsPath_(eventsPath) {}

void PathOutputs::Failed(const char *what, const std::string &path, int err) {
  fprintf(stderr, "%s: cannot write %s file '%s': %s; it is incomplete\n", program_, what,
          path.c_str(), strerror(err != 0 ? err : EIO));
  failed_ = true;
}

void PathOutputs::PcapFailed(int err) {
  pcap_.Close();
  Failed("--pcap", pcapPath_, err);
}

void PathOutputs::EventsFailed(int err) {
  events_.Close(0);
  Failed("--events", eventsPath_, err);
}

void PathOutputs::Pump(uint64_t nowNs) {
  if (nowNs - pumpedNs_ < kPumpNs) return;
  pumpedNs_ = nowNs;
  if (pcap_.open() && !pcap_.Pump()) PcapFailed(errno);
  if (events_.open() && !events_.Pump()) EventsFailed(errno);
  const struct {
    const char *what;
    const std::string &path;
    uint64_t bytes;
  } out[2] = {{"--pcap", pcapPath_, pcap_.droppedBytes()},
              {"--events", eventsPath_, events_.droppedBytes()}};
  for (int i = 0; i < 2; i++) {
    if (dropsNoted_[i] || out[i].bytes == 0) continue;
    dropsNoted_[i] = true;
    vornex::dbg_print(-1,
                      "%s: the reader of %s file '%s' is behind: records are dropped "
                      "(counted at exit); forwarding goes on\n",
                      program_, out[i].what, out[i].path.c_str());
  }
}

bool PathOutputs::Close(uint64_t deadlineNs) {
  if (pcap_.open() && !pcap_.Close(deadlineNs)) Failed("--pcap", pcapPath_, errno);
  if (events_.open() && !events_.Close(deadlineNs)) Failed("--events", eventsPath_, errno);
  const struct {
    const char *what;
    const std::string &path;
    uint64_t records, bytes, cut;
    const char *unit;
  } lost[] = {
      {"--pcap", pcapPath_, pcap_.dropped(), pcap_.droppedBytes(), pcap_.cutBytes(), "packets"},
      {"--events", eventsPath_, events_.droppedLines(), events_.droppedBytes(), events_.cutBytes(),
       "lines"}};
  for (const auto &l : lost) {
    if (l.bytes == 0 && l.cut == 0) continue;
    fprintf(stderr,
            "%s: %s file '%s': its reader fell behind; %llu %s (%llu bytes) dropped "
            "whole, %llu bytes it had not taken at exit cut off; it is incomplete\n",
            program_, l.what, l.path.c_str(), static_cast<unsigned long long>(l.records), l.unit,
            static_cast<unsigned long long>(l.bytes), static_cast<unsigned long long>(l.cut));
    failed_ = true;
  }
  return !failed_;
}
