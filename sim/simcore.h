// The simulator's core: one transfer between the client's sender and the
// server's receiver, over the impaired path, in virtual time.
//
// Both ends run the programs' own code: the client's sender, round-trip
// estimate, file-name retry and EOF waits (client/), the server's receiver,
// request checks and timers (receiver.h, server.h), each end's datagrams
// through a fault engine of the library with a drand48 state of its own,
// and netpath's Impairer for each direction. A discrete-event scheduler
// drives them: the clock jumps from one event to the next, so a run takes
// no longer than its work and repeats exactly. Nothing here reads the real
// clock, the environment or the network.

#ifndef VORNEX_SIM_SIMCORE_H_
#define VORNEX_SIM_SIMCORE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/cc.h"
#include "netpath/impair.h"

// Everything a run depends on.
struct SimConfig {
  // The client, as its command line sets it.
  uint32_t window = 64;
  int bufferSize = 1400;
  int noAnswerSec = 10;
  bool stallAvoidance = true;
  eCcAlgo_t cc = eCc_Bbr;  // the client's default
  std::string remoteName = "sim.bin";

  // Each end's fault engine: error rate, seed, and the message numbers to
  // drop or garble. The defaults are the programs' own seeds: the client 10,
  // the server's first child 11.
  double clientErrorRate = 0;
  long clientSeed = 10;
  std::vector<uint32_t> clientDrop, clientFlip;
  double serverErrorRate = 0;
  long serverSeed = 11;
  std::vector<uint32_t> serverDrop, serverFlip;

  // The path: one direction toward the server (0), one back (1).
  ImpairSettings dir[2];
  long pathSeed = 10;

  // Processing time each end spends per datagram sent or received, and the
  // server per payload written.
  uint64_t datagramCostNs = 2000;
  uint64_t writeCostNs = 1000;

  // The input: a file, or `size` bytes of generated content.
  std::string file;
  uint64_t size = 0;

  // Outputs; empty for none. The traces are the library's trace lines of
  // each end at debug level 1.
  std::string clientTrace, serverTrace, clientEvents, pathEvents;
};

// What a run did.
struct SimResult {
  std::string result;  // sent, gave_up, no_answer, refused, store_failed, file_error
  std::string error;   // a line for file_error
  uint64_t bytes = 0;  // the input's size
  uint64_t pdus = 0;
  uint64_t elapsedNs = 0;  // from the first request to the client's end
  double goodput = 0;      // bytes per simulated second, for a transfer that was sent
                           // (0 otherwise; see SimHasRate)
  bool intact = false;     // the server wrote exactly the input
  uint64_t written = 0;    // bytes the server wrote
  // The sender's counters.
  uint64_t resent = 0, copies = 0, probes = 0, quietProbes = 0, timeouts = 0, gaps = 0;
  uint64_t gapUs = 0;
  uint64_t newCopies = 0;  // further copies of new PDUs, sent under random loss
  uint64_t srttUs = 0;
  // Datagrams each end sent and received, and those its socket had no room for.
  uint64_t clientSent = 0, serverSent = 0, clientReceived = 0, serverReceived = 0;
  uint64_t socketDrops = 0;
  // The path's decisions, per direction.
  uint64_t pathDecided[2] = {0, 0};
  uint64_t pathDropped[2][eDrop_Count] = {};
  uint64_t pathCorrupted[2] = {0, 0}, pathDuplicated[2] = {0, 0}, pathReordered[2] = {0, 0};
  // Of the corrupted, those that kept the checksum; corruptions redrawn so
  // as not to make a failing checksum pass.
  uint64_t pathUndetected[2] = {0, 0}, pathRedrawn[2] = {0, 0};
  uint32_t ringPeak = 0;               // most positions the server's reorder buffer held
  uint32_t cwndPeak = 0, cwndEnd = 0;  // the sender's congestion window: largest, at the end
  uint64_t events = 0;                 // events the scheduler ran
};

// Runs one transfer. Returns false when an output cannot be written or the
// input read (result "file_error", error set); the run itself always ends.
bool RunSimulation(const SimConfig &cfg, SimResult *res);

// Whether the run has a rate to report: false for a transfer sent in no
// simulated time at all (no delay and no processing cost), whose summary
// says so instead of a rate ("goodput":null in JSON).
bool SimHasRate(const SimResult &res);

// The summary as text lines, and as one JSON object (without a newline);
// `extra` is put in front of the object's members ("" for none).
std::string SimSummaryText(const SimConfig &cfg, const SimResult &res);
std::string SimSummaryJson(const SimConfig &cfg, const SimResult &res, const std::string &extra);

// The run's whole configuration as one JSON object: the seeds, the client's
// options, each end's faults, the processing costs and every impairment of
// each direction of the path (the summary's "config"). The output files,
// which change nothing in the run, are left out.
std::string SimConfigJson(const SimConfig &cfg);

#endif  // VORNEX_SIM_SIMCORE_H_
