// The Wireshark dissector (tools/wireshark/vornex.lua), run by tshark over
// captures written by testprogs/pcapwriter from PDUs built with createPDU.
// Skipped when tshark is not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "pdu.h"
#include "testutil.h"

namespace {

using vxtest::FilenamePayload;
using vxtest::FindInPath;
using vxtest::Process;
using vxtest::TempDir;

const int kTsharkWaitMs = 60000;

// The port given to the dissector's preference, and a pair of ports that
// only the checksum can make it look at.
const int kPrefPort = 47123;
const int kClientPort = 40123;
const int kOtherPort = 45123;

std::string LuaScript() { return std::string(VORNEX_SOURCE_DIR) + "/tools/wireshark/vornex.lua"; }

std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  EncodeFixed32BE(reinterpret_cast<uint8_t *>(&s[0]), v);
  return s;
}

// createPDU in a zeroed buffer, so that flag 0 (which leaves the flag byte
// alone) gives a PDU with flag 0.
std::vector<uint8_t> BuildPDU(uint32_t seq, flag_t flag, const std::string &payload) {
  uint8_t buf[kMaxPDU];
  memset(buf, 0, sizeof(buf));
  int n = createPDU(buf, seq, flag, reinterpret_cast<uint8_t *>(const_cast<char *>(payload.data())),
                    static_cast<int>(payload.size()));
  return std::vector<uint8_t>(buf, buf + n);
}

// Corruption helpers.
std::vector<uint8_t> FlipByte(std::vector<uint8_t> pdu, size_t offset) {
  pdu[offset] ^= 0x20;
  return pdu;
}

struct Datagram {
  int srcPort;
  int dstPort;
  std::vector<uint8_t> bytes;
};

std::string Hex(const std::vector<uint8_t> &bytes) {
  if (bytes.empty()) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xf];
  }
  return s;
}

std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::stringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!s.empty() && s.back() == sep) parts.push_back("");
  return parts;
}

// Every field of the dissector that -T fields output is checked against.
const std::vector<std::string> kFields = {
    "vornex.seq",        "vornex.checksum",  "vornex.checksum.status",
    "vornex.flags",      "vornex.len",       "vornex.window",
    "vornex.bufsize",    "vornex.filename",  "vornex.errno",
    "vornex.rr",         "vornex.srej",      "vornex.data",
    "vornex.payload",    "_ws.col.Protocol", "_ws.col.Info",
    "_ws.expert.message"};

typedef std::map<std::string, std::string> Row;

class DissectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tshark_ = FindInPath("tshark");
    if (tshark_.empty()) GTEST_SKIP() << "tshark is not installed (tools/setup.sh installs it)";
  }

  // Writes the datagrams into a capture file; returns its path.
  std::string WriteCapture(const std::vector<Datagram> &datagrams) {
    std::string lines;
    for (const Datagram &d : datagrams) {
      lines +=
          std::to_string(d.srcPort) + " " + std::to_string(d.dstPort) + " " + Hex(d.bytes) + "\n";
    }
    std::string listPath = dir_.file("datagrams.txt");
    vxtest::WriteFile(listPath, lines);
    std::string pcap = dir_.file("capture.pcap");
    Process writer({"/bin/sh", "-c",
                    "exec '" + vxtest::TestProg("pcapwriter") + "' capture.pcap < datagrams.txt"},
                   dir_.path());
    EXPECT_EQ(0, writer.Wait(10000)) << writer.Stderr();
    return pcap;
  }

  // Runs tshark with the dissector loaded and returns its standard output.
  // HOME points into the test's folder, so plugins or preferences of the
  // user running the tests stay out.
  std::string RunTshark(const std::string &pcap, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {tshark_, "-n", "-r", pcap, "-X", "lua_script:" + LuaScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process tshark(argv, dir_.path(), {"HOME=" + dir_.path()});
    int status = tshark.Wait(kTsharkWaitMs);
    EXPECT_EQ(0, status) << tshark.Stderr();
    return tshark.Stdout();
  }

  // One row of the dissector's fields per frame.
  std::vector<Row> Decode(const std::vector<Datagram> &datagrams,
                          const std::vector<std::string> &extraArgs = {}) {
    std::vector<std::string> args = extraArgs;
    args.insert(args.end(), {"-T", "fields", "-E", "separator=|", "-E", "occurrence=a"});
    for (const std::string &field : kFields) args.insert(args.end(), {"-e", field});
    std::string out = RunTshark(WriteCapture(datagrams), args);
    std::vector<Row> rows;
    for (const std::string &line : Split(out, '\n')) {
      if (line.empty()) continue;
      std::vector<std::string> values = Split(line, '|');
      Row row;
      for (size_t i = 0; i < kFields.size(); i++) {
        row[kFields[i]] = i < values.size() ? values[i] : "";
      }
      rows.push_back(row);
    }
    EXPECT_EQ(datagrams.size(), rows.size()) << out;
    return rows;
  }

  std::string tshark_;
  TempDir dir_;
};

// Expected dissection of one PDU; fields not named must be empty.
struct FlagCase {
  const char *name;
  uint32_t seq;
  flag_t flag;
  std::string payload;
  Row expected;
};

std::vector<FlagCase> FlagCases() {
  return {
      {"setup init",
       0,
       1,
       "",
       {{"vornex.flags", "1"}, {"_ws.col.Info", "SEQ# 0 LEN 7 FLAGS 1 -SETUP Init"}}},
      {"setup response",
       1,
       2,
       "",
       {{"vornex.flags", "2"}, {"_ws.col.Info", "SEQ# 1 LEN 7 FLAGS 2 -SETUP Response"}}},
      {"data",
       26,
       3,
       "hello",
       {{"vornex.flags", "3"},
        {"vornex.len", "5"},
        {"vornex.data", "68656c6c6f"},
        {"_ws.col.Info", "SEQ# 26 LEN 12 FLAGS 3 -Data #: 26"}}},
      {"resent data",
       4,
       4,
       "x",
       {{"vornex.flags", "4"},
        {"vornex.len", "1"},
        {"vornex.data", "78"},
        {"_ws.col.Info", "SEQ# 4 LEN 8 FLAGS 4 -Resent Data #: 4"}}},
      // Known answer: RR 1 asking for data PDU 3 is 00 00 00 01 F7 FE 05 00 00 00 03.
      {"rr",
       1,
       5,
       Be32(3),
       {{"vornex.checksum", "0xf7fe"},
        {"vornex.flags", "5"},
        {"vornex.len", "4"},
        {"vornex.rr", "3"},
        {"_ws.col.Info", "SEQ# 1 LEN 11 FLAGS 5 -RR #: 3"}}},
      {"srej",
       3,
       6,
       Be32(70000),
       {{"vornex.flags", "6"},
        {"vornex.len", "4"},
        {"vornex.srej", "70000"},
        {"_ws.col.Info", "SEQ# 3 LEN 11 FLAGS 6 -SREJ #: 70000"}}},
      {"timeout resent data",
       9,
       7,
       "",
       {{"vornex.flags", "7"}, {"_ws.col.Info", "SEQ# 9 LEN 7 FLAGS 7 -Timeout resent data #: 9"}}},
      {"file-name request",
       0,
       8,
       FilenamePayload(5, 1000, "out.txt"),
       {{"vornex.flags", "8"},
        {"vornex.len", "13"},
        {"vornex.window", "5"},
        {"vornex.bufsize", "1000"},
        {"vornex.filename", "out.txt"},
        {"_ws.col.Info", "SEQ# 0 LEN 20 FLAGS 8 -FNAME request"}}},
      {"file-name request with a closing zero",
       0,
       8,
       FilenamePayload(1, 1400, "a b") + '\0',
       {{"vornex.flags", "8"},
        {"vornex.len", "10"},
        {"vornex.window", "1"},
        {"vornex.bufsize", "1400"},
        {"vornex.filename", "a b"},
        {"_ws.col.Info", "SEQ# 0 LEN 17 FLAGS 8 -FNAME request"}}},
      // Known answer: the success response is 00 00 00 00 F6 FF 09 00 00 00 00.
      {"longest file name with a closing zero",
       0,
       8,
       FilenamePayload(2, 7, std::string(100, 'f')) + '\0',
       {{"vornex.flags", "8"},
        {"vornex.len", "107"},
        {"vornex.window", "2"},
        {"vornex.bufsize", "7"},
        {"vornex.filename", std::string(100, 'f')},
        {"_ws.col.Info", "SEQ# 0 LEN 114 FLAGS 8 -FNAME request"}}},
      {"file-name response",
       0,
       9,
       Be32(0),
       {{"vornex.checksum", "0xf6ff"},
        {"vornex.flags", "9"},
        {"vornex.len", "4"},
        {"vornex.errno", "0"},
        {"_ws.col.Info", "SEQ# 0 LEN 11 FLAGS 9 -FNAME response"}}},
      {"eof",
       12,
       10,
       "",
       {{"vornex.flags", "10"}, {"_ws.col.Info", "SEQ# 12 LEN 7 FLAGS 10 -User defined"}}},
      // Known answer: EOF acknowledgement 2 is 00 00 00 02 F4 FD 0B.
      {"eof acknowledgement",
       2,
       11,
       "",
       {{"vornex.checksum", "0xf4fd"},
        {"vornex.flags", "11"},
        {"_ws.col.Info", "SEQ# 2 LEN 7 FLAGS 11 -User defined"}}},
      {"eof with an ignored payload",
       5,
       10,
       "zz",
       {{"vornex.flags", "10"},
        {"vornex.len", "2"},
        {"vornex.payload", "7a7a"},
        {"_ws.col.Info", "SEQ# 5 LEN 9 FLAGS 10 -User defined"}}},
      {"second data value",
       300,
       16,
       "ab",
       {{"vornex.flags", "16"},
        {"vornex.len", "2"},
        {"vornex.data", "6162"},
        {"_ws.col.Info", "SEQ# 300 LEN 9 FLAGS 16 -Data #: 300"}}},
      {"second resent value",
       301,
       17,
       "",
       {{"vornex.flags", "17"}, {"_ws.col.Info", "SEQ# 301 LEN 7 FLAGS 17 -Resent Data #: 301"}}},
      {"second timeout value",
       4000000000u,
       18,
       "",
       {{"vornex.flags", "18"},
        {"_ws.col.Info", "SEQ# 4000000000 LEN 7 FLAGS 18 -Timeout resent data #: 4000000000"}}},
      {"flag 0 carries data",
       7,
       0,
       "q",
       {{"vornex.flags", "0"},
        {"vornex.len", "1"},
        {"vornex.data", "71"},
        {"_ws.col.Info", "SEQ# 7 LEN 8 FLAGS 0 -User defined"}}},
      {"flag 13 carries data",
       8,
       13,
       "",
       {{"vornex.flags", "13"}, {"_ws.col.Info", "SEQ# 8 LEN 7 FLAGS 13 -User defined"}}},
      {"flag 255 carries data",
       9,
       255,
       "r",
       {{"vornex.flags", "255"},
        {"vornex.len", "1"},
        {"vornex.data", "72"},
        {"_ws.col.Info", "SEQ# 9 LEN 8 FLAGS 255 -User defined"}}},
  };
}

void ExpectRow(const FlagCase &c, const Row &row) {
  Row expected = c.expected;
  expected["vornex.seq"] = std::to_string(c.seq);
  expected["vornex.checksum.status"] = "1";
  expected["_ws.col.Protocol"] = "VORNEX";
  if (expected.count("vornex.len") == 0) expected["vornex.len"] = "0";
  for (const std::string &field : kFields) {
    if (field == "vornex.checksum") {
      // Checked where the case names it; always present.
      EXPECT_FALSE(row.at(field).empty()) << c.name;
      if (expected.count(field) == 0) continue;
    }
    std::string want = expected.count(field) != 0 ? expected.at(field) : "";
    EXPECT_EQ(want, row.at(field)) << c.name << ", field " << field;
  }
}

TEST_F(DissectorTest, DecodesEveryFlagOnThePreferencePort) {
  std::vector<FlagCase> cases = FlagCases();
  std::vector<Datagram> datagrams;
  for (const FlagCase &c : cases) {
    datagrams.push_back({kClientPort, kPrefPort, BuildPDU(c.seq, c.flag, c.payload)});
  }
  std::vector<Row> rows = Decode(datagrams, {"-o", "vornex.port:" + std::to_string(kPrefPort), "-o",
                                             "vornex.heuristic:FALSE"});
  ASSERT_EQ(cases.size(), rows.size());
  for (size_t i = 0; i < cases.size(); i++) ExpectRow(cases[i], rows[i]);
}

TEST_F(DissectorTest, FileNameResponseShowsTheErrorText) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "Error number: Success (0)"},
      {2, "Error number: No such file or directory (2)"},
      {13, "Error number: Permission denied (13)"},
      {9999, "Error number: Unknown (9999)"},
  };
  std::vector<Datagram> datagrams;
  for (const auto &c : cases) {
    datagrams.push_back({kPrefPort, kClientPort, BuildPDU(0, FLAG_FNAME_RESP, Be32(c.first))});
  }
  std::string out =
      RunTshark(WriteCapture(datagrams), {"-o", "vornex.port:" + std::to_string(kPrefPort), "-V"});
  // Frames appear in order; each text must follow the one before it.
  size_t pos = 0;
  for (const auto &c : cases) {
    size_t found = out.find(c.second, pos);
    ASSERT_NE(std::string::npos, found) << c.second << "\n" << out;
    pos = found + c.second.size();
  }
}

// A PDU on the preference port is decoded whatever its checksum says; a bad
// one is marked in the status, the Info column and an expert note.
TEST_F(DissectorTest, BadChecksumIsShownAndNoted) {
  std::vector<uint8_t> good = BuildPDU(1, FLAG_RR, Be32(3));  // checksum F7 FE
  std::vector<Datagram> datagrams = {
      {kClientPort, kPrefPort, FlipByte(good, kChecksumOffset)},
      {kClientPort, kPrefPort, FlipByte(good, kHeaderLen + 3)},
  };
  std::vector<Row> rows = Decode(datagrams, {"-o", "vornex.port:" + std::to_string(kPrefPort)});
  ASSERT_EQ(2u, rows.size());

  // Checksum field hit: the field shows the flipped value, the calculation
  // the original one.
  EXPECT_EQ("0xd7fe", rows[0]["vornex.checksum"]);
  EXPECT_EQ("0", rows[0]["vornex.checksum.status"]);
  EXPECT_EQ("SEQ# 1 LEN 11 FLAGS 5 -RR #: 3 - Corrupted packet", rows[0]["_ws.col.Info"]);
  EXPECT_EQ("Bad checksum 0xd7fe, should be 0xf7fe", rows[0]["_ws.expert.message"]);

  // Payload hit: decoded as it arrived (RR 0x23), still marked bad.
  EXPECT_EQ("0xf7fe", rows[1]["vornex.checksum"]);
  EXPECT_EQ("0", rows[1]["vornex.checksum.status"]);
  EXPECT_EQ("35", rows[1]["vornex.rr"]);
  EXPECT_EQ("SEQ# 1 LEN 11 FLAGS 5 -RR #: 35 - Corrupted packet", rows[1]["_ws.col.Info"]);
  EXPECT_NE(std::string::npos, rows[1]["_ws.expert.message"].find("Bad checksum 0xf7fe"));
}

TEST_F(DissectorTest, MalformedPayloadsGetAnExpertNote) {
  std::vector<Datagram> datagrams = {
      {kClientPort, kPrefPort, {0x00, 0x01, 0x02}},               // shorter than a header
      {kClientPort, kPrefPort, BuildPDU(1, FLAG_RR, "ab")},       // RR without its number
      {kClientPort, kPrefPort, BuildPDU(0, FLAG_FNAME, "abcd")},  // request without a name
      {kClientPort, kPrefPort,
       BuildPDU(0, FLAG_FNAME, FilenamePayload(1, 1, std::string(101, 'n')))},
  };
  std::vector<Row> rows = Decode(datagrams, {"-o", "vornex.port:" + std::to_string(kPrefPort)});
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ("", rows[0]["vornex.seq"]);
  EXPECT_EQ("LEN 3 - shorter than a PDU header", rows[0]["_ws.col.Info"]);
  EXPECT_EQ("Datagram shorter than a PDU header", rows[0]["_ws.expert.message"]);
  EXPECT_EQ("", rows[1]["vornex.rr"]);
  EXPECT_EQ("SEQ# 1 LEN 9 FLAGS 5 -RR #: ?", rows[1]["_ws.col.Info"]);
  EXPECT_EQ("RR shorter than 11 bytes", rows[1]["_ws.expert.message"]);
  EXPECT_EQ("", rows[2]["vornex.window"]);
  EXPECT_EQ("File-name request shorter than 14 bytes", rows[2]["_ws.expert.message"]);
  EXPECT_EQ(std::string(101, 'n'), rows[3]["vornex.filename"]);
  EXPECT_EQ("File name of 101 bytes (1 to 100 allowed)", rows[3]["_ws.expert.message"]);
}

// Without the preference, only a valid checksum makes a datagram a PDU.
TEST_F(DissectorTest, HeuristicTakesOnlyValidChecksums) {
  std::vector<uint8_t> bad = FlipByte(BuildPDU(2, FLAG_DATA, "data"), kHeaderLen);
  std::vector<uint8_t> tooShort = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};  // sums to 0xffff
  std::vector<Datagram> datagrams = {
      {kClientPort, kOtherPort, BuildPDU(2, FLAG_DATA, "data")},
      {kClientPort + 1, kOtherPort + 1, bad},
      {kClientPort + 2, kOtherPort + 2, tooShort},
      {kClientPort + 3, kOtherPort + 3, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
  };
  std::vector<Row> rows = Decode(datagrams);
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ("VORNEX", rows[0]["_ws.col.Protocol"]);
  EXPECT_EQ("2", rows[0]["vornex.seq"]);
  EXPECT_EQ("SEQ# 2 LEN 11 FLAGS 3 -Data #: 2", rows[0]["_ws.col.Info"]);
  for (size_t i = 1; i < rows.size(); i++) {
    EXPECT_NE("VORNEX", rows[i]["_ws.col.Protocol"]) << "datagram " << i;
    EXPECT_EQ("", rows[i]["vornex.seq"]) << "datagram " << i;
  }
}

TEST_F(DissectorTest, HeuristicCanBeSwitchedOff) {
  std::vector<Datagram> datagrams = {{kClientPort, kOtherPort, BuildPDU(2, FLAG_DATA, "data")}};
  std::vector<Row> rows = Decode(datagrams, {"-o", "vornex.heuristic:FALSE"});
  ASSERT_EQ(1u, rows.size());
  EXPECT_NE("VORNEX", rows[0]["_ws.col.Protocol"]);
}

// Once a valid PDU has shown a conversation to be a transfer, a garbled PDU
// of the same conversation is decoded (and marked) as well.
TEST_F(DissectorTest, ConversationKeepsGarbledPdusOfATransfer) {
  std::vector<Datagram> datagrams = {
      {kOtherPort, kClientPort, BuildPDU(0, FLAG_FNAME_RESP, Be32(0))},
      {kClientPort, kOtherPort, FlipByte(BuildPDU(0, FLAG_DATA, "abc"), kHeaderLen + 1)},
      {kClientPort + 7, kOtherPort + 7, FlipByte(BuildPDU(0, FLAG_DATA, "abc"), kHeaderLen + 1)},
  };
  std::vector<Row> rows = Decode(datagrams);
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ("1", rows[0]["vornex.checksum.status"]);
  EXPECT_EQ("0", rows[1]["vornex.checksum.status"]);
  EXPECT_EQ("SEQ# 0 LEN 10 FLAGS 3 -Data #: 0 - Corrupted packet", rows[1]["_ws.col.Info"]);
  EXPECT_NE("VORNEX", rows[2]["_ws.col.Protocol"]) << "another conversation";
}

TEST_F(DissectorTest, DecodeAsChoosesThePort) {
  std::vector<Datagram> datagrams = {
      {kClientPort, kOtherPort, FlipByte(BuildPDU(5, FLAG_SREJ, Be32(4)), kChecksumOffset + 1)},
  };
  std::vector<Row> plain = Decode(datagrams);
  ASSERT_EQ(1u, plain.size());
  EXPECT_NE("VORNEX", plain[0]["_ws.col.Protocol"]);

  std::vector<Row> decoded =
      Decode(datagrams, {"-d", "udp.port==" + std::to_string(kOtherPort) + ",vornex"});
  ASSERT_EQ(1u, decoded.size());
  EXPECT_EQ("5", decoded[0]["vornex.seq"]);
  EXPECT_EQ("4", decoded[0]["vornex.srej"]);
  EXPECT_EQ("0", decoded[0]["vornex.checksum.status"]);
}

// pcapwriter's sample transfer, found by the checksum alone: every frame is
// a PDU, every trace label shows up, and only the garbled PDU is bad.
TEST_F(DissectorTest, SampleTransferDecodesInFull) {
  Process writer({vxtest::TestProg("pcapwriter"), "sample.pcap", "--sample"}, dir_.path());
  ASSERT_EQ(0, writer.Wait(10000)) << writer.Stderr();
  std::string out = RunTshark(
      dir_.file("sample.pcap"),
      {"-T", "fields", "-E", "separator=|", "-e", "vornex.checksum.status", "-e", "_ws.col.Info"});
  std::vector<std::string> lines;
  for (const std::string &line : Split(out, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_EQ(18u, lines.size()) << out;
  int bad = 0;
  for (const std::string &line : lines) {
    EXPECT_EQ(0u, line.find(line[0] == '0' ? "0|SEQ# " : "1|SEQ# ")) << line;
    if (line[0] == '0') {
      bad++;
      EXPECT_NE(std::string::npos, line.find(" - Corrupted packet")) << line;
    }
  }
  EXPECT_EQ(1, bad);
  for (const char *label :
       {"-SETUP Init", "-SETUP Response", "-Data #: ", "-Resent Data #: ", "-RR #: ", "-SREJ #: ",
        "-Timeout resent data #: ", "-FNAME request", "-FNAME response", "-User defined"}) {
    EXPECT_NE(std::string::npos, out.find(label)) << label;
  }
}

}  // namespace
