// The file-name request as it reaches the server: one whole datagram goes
// through the real receive path (recvPDU over the in-memory wire), then the
// request checks, the reorder buffer the child would create, and the open
// beneath a scratch working directory.
//
// Input: one mode byte, then the datagram.
//   mode bit 0  make the checksum valid (so the checks behind it are reached)
//   mode bit 1  make the flag 8 (a file-name request)
//
// Invariants: nothing is read or written out of bounds; recvPDU accepts
// exactly the datagrams of 7 bytes or more whose checksum is right; every
// request is dropped, refused with an error number, or accepted with a name
// of at most 100 bytes whose file, once opened, lies beneath the working
// directory, whatever symbolic links the directory holds. Nothing appears
// in the folder next to it.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "checksum.h"
#include "fuzz/fake_wire.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "pdu.h"
#include "queue.h"
#include "receiver.h"

static std::string s_base;     // temporary folder holding both below
static std::string s_work;     // the working directory files are opened in
static std::string s_outside;  // its neighbour, which must stay empty
static int s_workFd = -1;

static int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

static void removeScratch() {
  if (!s_base.empty()) nftw(s_base.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

static void mustOk(int r, const char *what) { fuzzCheck(r == 0, what); }

// The working directory with a few folders and symbolic links, some of them
// leading out, so that escapes are tried from the first run on.
static void makeScratch() {
  char tmpl[] = "/tmp/vornex-fnamereq-XXXXXX";
  fuzzCheck(mkdtemp(tmpl) != nullptr, "mkdtemp");
  char real[PATH_MAX];
  fuzzCheck(realpath(tmpl, real) != nullptr, "realpath of the scratch folder");
  s_base = real;
  s_work = s_base + "/work";
  s_outside = s_base + "/outside";
  mustOk(mkdir(s_work.c_str(), 0700), "mkdir work");
  mustOk(mkdir(s_outside.c_str(), 0700), "mkdir outside");
  mustOk(mkdir((s_work + "/sub").c_str(), 0700), "mkdir sub");
  mustOk(mkdir((s_work + "/sub/deeper").c_str(), 0700), "mkdir sub/deeper");
  struct Link {
    std::string name;
    std::string target;
  };
  const Link links[] = {
      {"up", ".."},
      {"out", s_outside},
      {"rel_out", "../outside"},
      {"deep_out", "sub/../../outside"},
      {"in", "sub"},
      {"abs_in", s_work + "/sub"},
      {"loop", "loop"},
      {"dangling", "sub/made_through_link"},
      {"root", "/"},
      {"sub/deeper/back", "../.."},
      {"sub/deeper/climb", "../../../outside"},
  };
  for (const Link &l : links) {
    mustOk(symlink(l.target.c_str(), (s_work + "/" + l.name).c_str()), "symlink");
  }
  s_workFd = open(s_work.c_str(), O_RDONLY | O_DIRECTORY);
  fuzzCheck(s_workFd >= 0, "open the working directory");
}

static bool outsideIsEmpty() {
  DIR *d = opendir(s_outside.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  }
  closedir(d);
  return empty;
}

// True when a component of the name is "..".
static bool climbs(const char *name) {
  std::string s(name);
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    std::string part =
        s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// The file behind fd must be a regular file beneath the working directory;
// it is removed again so the next run starts from the same folder.
static void checkBeneathAndRemove(int fd) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char path[PATH_MAX + 1];
  ssize_t n = readlink(link, path, PATH_MAX);
  fuzzCheck(n > 0, "readlink of the opened file");
  path[n] = '\0';
  std::string opened(path);
  std::string prefix = s_work + "/";
  fuzzCheck(opened.compare(0, prefix.size(), prefix) == 0,
            "an accepted name opened a file outside the working directory");
  struct stat st;
  fuzzCheck(fstat(fd, &st) == 0 && S_ISREG(st.st_mode), "the opened file is a regular file");
  fuzzCheck((st.st_mode & 0077) == 0, "the opened file is private to its owner");
  close(fd);
  fuzzCheck(unlink(opened.c_str()) == 0, "remove the opened file");
}

// The buffer the child sets up from an accepted request: its first and last
// slots are filled to the brim, so a slot placed past the allocation shows.
static void exerciseBuffer(const fnameRequest_t &req) {
  fuzzCheck(queue_bytes(req.windowSize, req.bufferSize) <= kMaxBufferBytes,
            "an accepted request asks for more buffer than allowed");
  static uint8_t payload[65535];
  if (payload[0] == 0) {
    for (size_t i = 0; i < sizeof(payload); i++) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  queue_t q;
  queue_init(&q, req.windowSize, req.bufferSize);
  const uint32_t ends[2] = {0, req.windowSize - 1};
  for (uint32_t at : ends) {
    buffer_start(&q, at);
    int r = buffer_put(&q, at, payload, req.bufferSize);
    fuzzCheck(r == static_cast<int>(at + 1), "buffer_put into an empty buffer");
    uint8_t *data = nullptr;
    int len = 0;
    fuzzCheck(circular_dequeue(&q, &data, &len) == static_cast<int>(at), "dequeue position");
    fuzzCheck(len == req.bufferSize && memcmp(data, payload, req.bufferSize) == 0,
              "a full slot comes back whole");
  }
  queue_free(&q);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  makeScratch();
  // The largest buffers a request may ask for, by slot count and slot size.
  fnameRequest_t largest;
  memset(&largest, 0, sizeof(largest));
  const uint32_t windows[3] = {static_cast<uint32_t>(kMaxBufferBytes / sizeof(slice_t)),
                               static_cast<uint32_t>(kMaxBufferBytes / (sizeof(slice_t) + 65535)),
                               1};
  const uint16_t sizes[3] = {0, 65535, 65535};
  for (int i = 0; i < 3; i++) {
    largest.windowSize = windows[i];
    largest.bufferSize = sizes[i];
    exerciseBuffer(largest);
  }
  atexit(removeScratch);
  fakeWire_install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  uint8_t mode = in.u8();
  std::vector<uint8_t> dgram(in.remaining());
  in.take(dgram.data(), dgram.size());
  if ((mode & 2) != 0 && dgram.size() > static_cast<size_t>(kFlagOffset)) {
    dgram[kFlagOffset] = FLAG_FNAME;
  }
  if ((mode & 1) != 0 && dgram.size() >= static_cast<size_t>(kChecksumOffset + 2)) {
    dgram[kChecksumOffset] = 0;
    dgram[kChecksumOffset + 1] = 0;
    uint16_t sum = in_cksum(dgram.data(), static_cast<int32_t>(dgram.size()));
    memcpy(&dgram[kChecksumOffset], &sum, 2);
  }

  struct connection conn;
  memset(&conn, 0, sizeof(conn));
  conn.kind = kConnServer;
  conn.socketNumber = 3;
  conn.addrLen = static_cast<int>(sizeof(conn.srcAddr));
  fakeWire_queue(dgram.data(), dgram.size());
  flag_t flag = 0;
  uint8_t *payload = nullptr;
  int len = -12345;
  int seq = recvPDU(&conn, &flag, &payload, &len);

  // What the receive must make of it: at most 1407 bytes are taken, and only
  // a whole header with a right checksum counts.
  size_t got = dgram.size() < static_cast<size_t>(kMaxPDU) ? dgram.size() : kMaxPDU;
  bool valid = got >= static_cast<size_t>(kHeaderLen) &&
               in_cksum(dgram.data(), static_cast<int32_t>(got)) == 0;
  if (!valid) {
    fuzzCheck(seq == -1, "recvPDU accepted a short or corrupt datagram");
    fuzzCheck(len == -12345 && payload == nullptr, "recvPDU set outputs for a bad datagram");
    return 0;
  }
  fuzzCheck(seq == static_cast<int>(DecodeFixed32BE(dgram.data())), "recvPDU sequence number");
  fuzzCheck(flag == dgram[kFlagOffset], "recvPDU flag");
  fuzzCheck(len == static_cast<int>(got) - kHeaderLen && len >= 0, "recvPDU payload length");
  fuzzCheck(payload == conn.recvBuf + kHeaderLen, "recvPDU payload position");
  if (seq < 0 || flag != FLAG_FNAME) return 0;  // dropped by the parent

  fnameRequest_t req;
  bool answered = parseFilenameRequest(payload, len, &req);
  fuzzCheck(answered == (len > kReqNameOffset), "a request is answered exactly when it names");
  if (!answered) return 0;
  fuzzCheck(req.windowSize == DecodeFixed32BE(payload + kReqWindowOffset), "window size");
  fuzzCheck(req.bufferSize == DecodeFixed16BE(payload + kReqBufferOffset), "buffer size");
  if (req.err != 0) {
    fuzzCheck(req.err == EINVAL || req.err == ENOMEM || req.err == ENAMETOOLONG,
              "refusal with an unexpected error number");
    return 0;
  }
  fuzzCheck(req.windowSize > 0, "a window of 0 was accepted");

  // The name is the payload from byte 6 on, less one trailing zero, and it
  // reaches open zero-terminated.
  int nameLen = len - kReqNameOffset;
  if (payload[len - 1] == '\0') nameLen--;
  fuzzCheck(nameLen <= kMaxNameLen, "an accepted name is longer than 100 bytes");
  fuzzCheck(memcmp(req.name, payload + kReqNameOffset, static_cast<size_t>(nameLen)) == 0 &&
                req.name[nameLen] == '\0',
            "the accepted name differs from the request's");

  // Setting up a buffer touches every slot, so only small ones are built per
  // input; the largest shapes are built once at start-up.
  uint64_t bufferBytes = static_cast<uint64_t>(req.windowSize) * (req.bufferSize + sizeof(slice_t));
  if (bufferBytes <= (1u << 16)) exerciseBuffer(req);

  errno = 0;
  int fd = openBeneath(s_workFd, req.name);
  if (fd < 0) {
    fuzzCheck(errno != 0, "a failed open without an error number");
    if (req.name[0] == '/' || climbs(req.name)) {
      fuzzCheck(errno == EACCES, "an absolute or climbing name not refused with EACCES");
    }
  } else {
    fuzzCheck(req.name[0] != '/' && !climbs(req.name), "an absolute or climbing name opened");
    checkBeneathAndRemove(fd);
  }
  fuzzCheck(outsideIsEmpty(), "a file appeared outside the working directory");
  return 0;
}
