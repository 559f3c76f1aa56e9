// Runs of datagrams that one send can carry as segments (UDP_SEGMENT): the
// same destination, every datagram but the last exactly the first one's
// length, the last no longer. Pure: no socket is touched here.

#ifndef VORNEX_PROXY_SEGMENTS_H_
#define VORNEX_PROXY_SEGMENTS_H_

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

// The kernel takes at most this many segments, and this many bytes, in one
// segmented send.
static const unsigned kMaxSegments = 64;
static const size_t kMaxSegmentedBytes = 65507;  // the largest IPv4 UDP payload

// Splits datagrams [0, n), datagram i being `iov[i]` for `to[i]`, into runs
// in order: run r starts at first[r] and holds count[r] datagrams, at most
// `maxSegments` of them and `maxBytes` in all. A datagram of length 0 is a
// run of its own. Returns the number of runs; `first` and `count` hold n.
unsigned SegmentRuns(const iovec *iov, const sockaddr_storage *to, unsigned n, unsigned maxSegments,
                     size_t maxBytes, unsigned *first, unsigned *count);

#endif  // VORNEX_PROXY_SEGMENTS_H_
