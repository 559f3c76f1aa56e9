#include "proxy/segments.h"

#include "proxy/endpoint.h"

unsigned SegmentRuns(const iovec *iov, const sockaddr_storage *to, unsigned n, unsigned maxSegments,
                     size_t maxBytes, unsigned *first, unsigned *count) {
  unsigned runs = 0;
  unsigned i = 0;
  while (i < n) {
    const size_t size = iov[i].iov_len;
    size_t bytes = size;
    unsigned j = i + 1;
    // A run goes on while the datagram before was full sized.
    while (size > 0 && j < n && j - i < maxSegments && iov[j - 1].iov_len == size &&
           iov[j].iov_len > 0 && iov[j].iov_len <= size && bytes + iov[j].iov_len <= maxBytes &&
           SameEndpoint(to[j], to[i])) {
      bytes += iov[j].iov_len;
      j++;
    }
    first[runs] = i;
    count[runs] = j - i;
    runs++;
    i = j;
  }
  return runs;
}
