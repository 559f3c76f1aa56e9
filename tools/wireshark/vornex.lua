-- Wireshark and tshark dissector for vornex PDUs.
--
-- A PDU is one UDP datagram: a 7-byte header (sequence number, Internet
-- checksum over the whole datagram, flag) and 0 to 1400 payload bytes whose
-- meaning depends on the flag. Datagrams are decoded
--   * on the UDP port set in the preference vornex.port (and with Decode As),
--   * on any other UDP port when the datagram is at least 7 bytes long and its
--     checksum is valid; the conversation is then remembered, so later PDUs of
--     the same transfer are decoded even when a fault garbled them.
-- The flag labels and the Info column follow the library's trace lines.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/, or load it for
-- one run with `tshark -X lua_script:vornex.lua`.

local vornex = Proto("vornex", "Vornex Transfer Protocol")

-- Header layout.
local SEQ_OFFSET = 0
local CHECKSUM_OFFSET = 4
local FLAG_OFFSET = 6
local HEADER_LEN = 7
local PAYLOAD_OFFSET = HEADER_LEN

-- File-name request payload (flag 8), offsets from the start of the datagram.
local REQ_WINDOW_OFFSET = 7
local REQ_BUFFER_OFFSET = 11
local REQ_NAME_OFFSET = 13
local MAX_NAME_LEN = 100

-- Flags with a payload of their own; every other flag but EOF and EOF
-- acknowledgement carries file data.
local FLAG_SETUP = 1
local FLAG_SETUP_RESP = 2
local FLAG_RR = 5
local FLAG_SREJ = 6
local FLAG_FNAME = 8
local FLAG_FNAME_RESP = 9
local FLAG_EOF = 10
local FLAG_EOF_ACK = 11

-- The library's trace labels. Flags without a label of their own are "User
-- defined", EOF (10) and EOF acknowledgement (11) among them.
local LABELS = {
  [1] = "SETUP Init",
  [2] = "SETUP Response",
  [3] = "Data",
  [4] = "Resent Data",
  [5] = "RR",
  [6] = "SREJ",
  [7] = "Timeout resent data",
  [8] = "FNAME request",
  [9] = "FNAME response",
  [16] = "Data",
  [17] = "Resent Data",
  [18] = "Timeout resent data",
}
local USER_DEFINED = "User defined"

local function flag_label(flag)
  return LABELS[flag] or USER_DEFINED
end

local flag_names = {}
for v = 0, 255 do
  flag_names[v] = flag_label(v)
end

-- Error numbers a file-name response may carry, with the system's texts.
local ERRNO_TEXTS = {
  [0] = "Success",
  [1] = "Operation not permitted",
  [2] = "No such file or directory",
  [4] = "Interrupted system call",
  [5] = "Input/output error",
  [6] = "No such device or address",
  [9] = "Bad file descriptor",
  [12] = "Cannot allocate memory",
  [13] = "Permission denied",
  [14] = "Bad address",
  [16] = "Device or resource busy",
  [17] = "File exists",
  [19] = "No such device",
  [20] = "Not a directory",
  [21] = "Is a directory",
  [22] = "Invalid argument",
  [23] = "Too many open files in system",
  [24] = "Too many open files",
  [26] = "Text file busy",
  [27] = "File too large",
  [28] = "No space left on device",
  [30] = "Read-only file system",
  [36] = "File name too long",
  [40] = "Too many levels of symbolic links",
  [75] = "Value too large for defined data type",
  [122] = "Disk quota exceeded",
}

local CHECKSUM_BAD = 0
local CHECKSUM_VALID = 1

local f = {
  seq = ProtoField.uint32("vornex.seq", "Sequence number", base.DEC),
  checksum = ProtoField.uint16("vornex.checksum", "Checksum", base.HEX),
  checksum_status = ProtoField.uint8("vornex.checksum.status", "Checksum status", base.DEC,
                                     { [CHECKSUM_BAD] = "Bad", [CHECKSUM_VALID] = "Valid" }),
  checksum_calc = ProtoField.uint16("vornex.checksum.calculated", "Calculated checksum", base.HEX),
  flags = ProtoField.uint8("vornex.flags", "Flags", base.DEC, flag_names),
  len = ProtoField.uint32("vornex.len", "Payload length", base.DEC),
  window = ProtoField.uint32("vornex.window", "Window size", base.DEC),
  bufsize = ProtoField.uint16("vornex.bufsize", "Buffer size", base.DEC),
  filename = ProtoField.string("vornex.filename", "File name"),
  errno = ProtoField.uint32("vornex.errno", "Error number", base.DEC, ERRNO_TEXTS),
  rr = ProtoField.uint32("vornex.rr", "RR: next expected data sequence number", base.DEC),
  srej = ProtoField.uint32("vornex.srej", "SREJ: missing data sequence number", base.DEC),
  data = ProtoField.bytes("vornex.data", "Data"),
  payload = ProtoField.bytes("vornex.payload", "Payload"),
}
vornex.fields = { f.seq, f.checksum, f.checksum_status, f.checksum_calc, f.flags, f.len,
                  f.window, f.bufsize, f.filename, f.errno, f.rr, f.srej, f.data, f.payload }

local ef = {
  bad_checksum = ProtoExpert.new("vornex.checksum.bad", "Bad checksum",
                                 expert.group.CHECKSUM, expert.severity.ERROR),
  short = ProtoExpert.new("vornex.short", "Datagram shorter than a PDU header",
                          expert.group.MALFORMED, expert.severity.ERROR),
  payload = ProtoExpert.new("vornex.payload.malformed", "Payload does not fit the flag",
                            expert.group.MALFORMED, expert.severity.WARN),
}
vornex.experts = { ef.bad_checksum, ef.short, ef.payload }

vornex.prefs.port = Pref.uint("UDP port", 0,
  "Decode every datagram to or from this UDP port as a vornex PDU (0: none). " ..
  "Other ports are recognised by a valid checksum.")
vornex.prefs.heuristic = Pref.bool("Recognise PDUs by their checksum", true,
  "Decode datagrams of at least 7 bytes with a valid checksum on any UDP port.")

-- Ones'-complement sum of the datagram as big-endian 16-bit words (an odd
-- length padded with one zero byte), folded to 16 bits. The bytes from
-- `skip` to `skip`+1 count as zero when `skip` is given.
local function ones_sum(bytes, len, skip)
  local sum = 0
  local i = 0
  while i < len do
    local hi = bytes:get_index(i)
    local lo = 0
    if i + 1 < len then
      lo = bytes:get_index(i + 1)
    end
    if i ~= skip then
      sum = sum + hi * 256 + lo
    end
    i = i + 2
  end
  while sum > 0xffff do
    sum = sum % 0x10000 + math.floor(sum / 0x10000)
  end
  return sum
end

-- A datagram is valid when the checksum over all of it, checksum field
-- included, is 0, i.e. its ones'-complement sum is 0xffff.
local function checksum_valid(tvb)
  local len = tvb:len()
  return ones_sum(tvb:bytes(), len, nil) == 0xffff
end

-- The value the checksum field should hold.
local function checksum_expected(tvb)
  return 0xffff - ones_sum(tvb:bytes(), tvb:len(), CHECKSUM_OFFSET)
end

-- The trace label with its number, as the library prints it, e.g. "-RR #: 7".
local function info_label(flag, seq, tvb)
  local label = flag_label(flag)
  if flag == FLAG_RR or flag == FLAG_SREJ then
    if tvb:len() >= PAYLOAD_OFFSET + 4 then
      return string.format("-%s #: %u", label, tvb(PAYLOAD_OFFSET, 4):uint())
    end
    return string.format("-%s #: ?", label)
  end
  if label == "Data" or label == "Resent Data" or label == "Timeout resent data" then
    return string.format("-%s #: %u", label, seq)
  end
  return "-" .. label
end

local function dissect_fname_request(tvb, pinfo, tree)
  local len = tvb:len()
  if len < REQ_NAME_OFFSET + 1 then
    tree:add_proto_expert_info(ef.payload, "File-name request shorter than 14 bytes")
    return
  end
  tree:add(f.window, tvb(REQ_WINDOW_OFFSET, 4))
  tree:add(f.bufsize, tvb(REQ_BUFFER_OFFSET, 2))
  local name_len = len - REQ_NAME_OFFSET
  if tvb(len - 1, 1):uint() == 0 then
    name_len = name_len - 1
  end
  if name_len < 1 or name_len > MAX_NAME_LEN then
    tree:add_proto_expert_info(ef.payload,
      string.format("File name of %d bytes (1 to %d allowed)", name_len, MAX_NAME_LEN))
  end
  if name_len > 0 then
    local name = tvb(REQ_NAME_OFFSET, name_len)
    tree:add(f.filename, name, name:string())
  end
end

local function dissect_four_byte_payload(tvb, tree, field, what)
  if tvb:len() < PAYLOAD_OFFSET + 4 then
    tree:add_proto_expert_info(ef.payload, what .. " shorter than 11 bytes")
    return
  end
  tree:add(field, tvb(PAYLOAD_OFFSET, 4))
end

local function dissect_pdu(tvb, pinfo, tree)
  local len = tvb:len()
  pinfo.cols.protocol:set("VORNEX")
  local pdu_tree = tree:add(vornex, tvb())
  if len < HEADER_LEN then
    pdu_tree:add_proto_expert_info(ef.short)
    pinfo.cols.info:set(string.format("LEN %u - shorter than a PDU header", len))
    return len
  end

  local seq = tvb(SEQ_OFFSET, 4):uint()
  local flag = tvb(FLAG_OFFSET, 1):uint()
  local valid = checksum_valid(tvb)
  local payload_len = len - HEADER_LEN

  pdu_tree:append_text(string.format(", SEQ# %u, FLAGS %u (%s), LEN %u", seq, flag,
                                     flag_label(flag), len))
  pdu_tree:add(f.seq, tvb(SEQ_OFFSET, 4))

  local ck_range = tvb(CHECKSUM_OFFSET, 2)
  local ck_item = pdu_tree:add(f.checksum, ck_range)
  local expected = checksum_expected(tvb)
  if valid then
    ck_item:append_text(" [valid]")
  else
    ck_item:append_text(string.format(" [bad, should be 0x%04x]", expected))
    ck_item:add_proto_expert_info(ef.bad_checksum,
      string.format("Bad checksum 0x%04x, should be 0x%04x", ck_range:uint(), expected))
  end
  pdu_tree:add(f.checksum_status, ck_range, valid and CHECKSUM_VALID or CHECKSUM_BAD)
    :set_generated()
  pdu_tree:add(f.checksum_calc, ck_range, expected):set_generated()

  pdu_tree:add(f.flags, tvb(FLAG_OFFSET, 1))
  pdu_tree:add(f.len, tvb(FLAG_OFFSET, 1), payload_len):set_generated()

  if flag == FLAG_FNAME then
    dissect_fname_request(tvb, pinfo, pdu_tree)
  elseif flag == FLAG_FNAME_RESP then
    dissect_four_byte_payload(tvb, pdu_tree, f.errno, "File-name response")
  elseif flag == FLAG_RR then
    dissect_four_byte_payload(tvb, pdu_tree, f.rr, "RR")
  elseif flag == FLAG_SREJ then
    dissect_four_byte_payload(tvb, pdu_tree, f.srej, "SREJ")
  elseif flag == FLAG_SETUP or flag == FLAG_SETUP_RESP or flag == FLAG_EOF
      or flag == FLAG_EOF_ACK then
    if payload_len > 0 then
      pdu_tree:add(f.payload, tvb(PAYLOAD_OFFSET, payload_len))
    end
  elseif payload_len > 0 then
    pdu_tree:add(f.data, tvb(PAYLOAD_OFFSET, payload_len))
  end

  local info = string.format("SEQ# %u LEN %u FLAGS %u %s", seq, len, flag,
                             info_label(flag, seq, tvb))
  if not valid then
    info = info .. " - Corrupted packet"
  end
  pinfo.cols.info:set(info)
  return len
end

function vornex.dissector(tvb, pinfo, tree)
  return dissect_pdu(tvb, pinfo, tree)
end

-- Any UDP datagram of at least a header's length whose checksum is valid.
local function heuristic(tvb, pinfo, tree)
  if not vornex.prefs.heuristic then
    return false
  end
  if tvb:len() < HEADER_LEN or not checksum_valid(tvb) then
    return false
  end
  pinfo.conversation = vornex
  dissect_pdu(tvb, pinfo, tree)
  return true
end
vornex:register_heuristic("udp", heuristic)

local udp_ports = DissectorTable.get("udp.port")
udp_ports:add_for_decode_as(vornex)

local registered_port = 0
function vornex.prefs_changed()
  if registered_port ~= 0 then
    udp_ports:remove(registered_port, vornex)
  end
  registered_port = vornex.prefs.port
  if registered_port ~= 0 then
    udp_ports:add(registered_port, vornex)
  end
end
