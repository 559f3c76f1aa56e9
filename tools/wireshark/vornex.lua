-- Wireshark and tshark dissector for vornex PDUs.
--
-- A PDU is one UDP datagram: a 7-byte header (sequence number, Internet
-- checksum over the whole datagram, flag) and 0 to 1400 payload bytes whose
-- meaning depends on the flag. A transfer starts with a file-name request to
-- the server's port; the answer comes from a port of the child that serves
-- the transfer, and the rest of the transfer runs between that port and the
-- client's. Datagrams are decoded
--   * on the UDP port set in the preference vornex.port (and with Decode As);
--   * by the heuristic (preference vornex.heuristic) on any other UDP port,
--     when the datagram is a file-name request: flag 8, a length that fits
--     one (14 to 114 bytes) and a valid checksum;
--   * in either case, from the file-name response onward: a request marks
--     its client's address and port, the response that comes back to them
--     from the server's address (flag 9, 11 bytes) makes the child's port
--     and the client's a followed conversation, and every datagram of it is
--     decoded, a garbled one too (marked bad);
--   * in a relay's capture of what it forwarded (vornex-proxy --pcap), where
--     the requests run from the relay's socket to the server and the replies
--     from the relay's port to the client, the two legs are followed too: a
--     valid PDU from a requester to another port of the server's address
--     (the child) makes that conversation a followed one; once a requester
--     went on to the child with no answer seen, the next valid reply (file-
--     name response, RR, SREJ, EOF acknowledgement) elsewhere makes the
--     reply leg one. The file-name response comes before that in the
--     capture: it is decoded on the second pass (tshark -2) only.
-- The flag labels and the Info column follow the library's trace lines, with
-- labels of their own for EOF and EOF acknowledgement.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/, or load it for
-- one run with `tshark -X lua_script:vornex.lua`.

-- Loaded twice (installed as a plugin and given with -X lua_script too), the
-- copy loaded first decodes and this one steps aside.
local registered, vornex = pcall(Proto, "vornex", "Vornex Transfer Protocol")
if not registered then
  return
end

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

-- The library's trace labels, and EOF and its acknowledgement, which the
-- trace shows as "User defined". Values without a meaning of their own carry
-- data and are "User defined".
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
  [10] = "EOF",
  [11] = "EOF ACK",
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

-- Checksum status, as Wireshark's own dissectors number it.
local CHECKSUM_BAD = 0
local CHECKSUM_VALID = 1
local CHECKSUM_UNVERIFIED = 2

-- Lengths of a whole PDU that fit a flag, for the heuristic.
local REQ_MIN_LEN = REQ_NAME_OFFSET + 1                -- 14: a one-byte name
local REQ_MAX_LEN = REQ_NAME_OFFSET + MAX_NAME_LEN + 1  -- 114: 100 bytes and a zero
local FNAME_RESP_LEN = HEADER_LEN + 4                  -- 11

local f = {
  seq = ProtoField.uint32("vornex.seq", "Sequence number", base.DEC),
  checksum = ProtoField.uint16("vornex.checksum", "Checksum", base.HEX),
  checksum_status = ProtoField.uint8("vornex.checksum.status", "Checksum status", base.DEC,
                                     { [CHECKSUM_BAD] = "Bad", [CHECKSUM_VALID] = "Valid",
                                       [CHECKSUM_UNVERIFIED] = "Unverified" }),
  checksum_calc = ProtoField.uint16("vornex.checksum.calculated", "Calculated checksum", base.HEX),
  flags = ProtoField.uint8("vornex.flags", "Flags", base.DEC, flag_names),
  len = ProtoField.uint32("vornex.len", "PDU length", base.DEC),
  payload_len = ProtoField.uint32("vornex.payload.len", "Payload length", base.DEC),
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
                  f.payload_len, f.window, f.bufsize, f.filename, f.errno, f.rr, f.srej, f.data, f.payload }

local ef = {
  bad_checksum = ProtoExpert.new("vornex.checksum.bad", "Bad checksum",
                                 expert.group.CHECKSUM, expert.severity.ERROR),
  short = ProtoExpert.new("vornex.short", "Datagram shorter than a PDU header",
                          expert.group.MALFORMED, expert.severity.ERROR),
  unverified = ProtoExpert.new("vornex.checksum.unverified",
                               "Checksum not verified: the capture holds only part of the PDU",
                               expert.group.CHECKSUM, expert.severity.NOTE),
  payload = ProtoExpert.new("vornex.payload.malformed", "Payload does not fit the flag",
                            expert.group.MALFORMED, expert.severity.WARN),
}
vornex.experts = { ef.bad_checksum, ef.short, ef.unverified, ef.payload }

vornex.prefs.port = Pref.uint("UDP port", 0,
  "Decode every datagram to or from this UDP port (the server's) as a vornex PDU " ..
  "(0: none), and follow each transfer to the child's port from its file-name response on.")
vornex.prefs.heuristic = Pref.bool("Recognise transfers on any port", true,
  "Decode a file-name request (flag 8, 14 to 114 bytes, valid checksum) on any UDP port, " ..
  "and follow its transfer from the file-name response on.")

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

-- True when the capture holds the whole datagram; a checksum can only be
-- verified then.
local function complete(tvb)
  return tvb:len() >= tvb:reported_len()
end

-- A datagram is valid when the checksum over all of it, checksum field
-- included, is 0, i.e. its ones'-complement sum is 0xffff.
local function checksum_valid(tvb)
  return ones_sum(tvb:bytes(), tvb:len(), nil) == 0xffff
end

-- The value the checksum field should hold.
local function checksum_expected(tvb)
  return 0xffff - ones_sum(tvb:bytes(), tvb:len(), CHECKSUM_OFFSET)
end

-- ---- Transfers followed ----
--
-- A file-name request leaves its client's address and port in `awaiting`
-- with the server's address, and puts the client's port on the UDP port
-- table, so that the answer reaches this dissector whatever port the child
-- sends it from. The answer makes the conversation between the child's port
-- and the client's a followed one. Rebuilt from the first frame on every
-- (re)dissection.

local udp_ports = DissectorTable.get("udp.port")

local awaiting = {}      -- "client address|port" -> the server's address
local unanswered = {}    -- requesters without an answer yet, oldest first
local gone_on = {}       -- requesters gone on to the child with no answer seen
local followed = {}      -- conversation key -> true
local client_ports = {}  -- client ports this dissector put on the table
local registered_port = 0

local function endpoint_key(addr, port)
  return tostring(addr) .. "|" .. port
end

local function conversation_key(pinfo)
  local a = endpoint_key(pinfo.src, pinfo.src_port)
  local b = endpoint_key(pinfo.dst, pinfo.dst_port)
  if a < b then
    return a .. "/" .. b
  end
  return b .. "/" .. a
end

local function follow(pinfo)
  followed[conversation_key(pinfo)] = true
  pinfo.conversation = vornex
end

-- A valid file-name request from the client at pinfo's source.
local function note_request(pinfo)
  local requester = endpoint_key(pinfo.src, pinfo.src_port)
  if awaiting[requester] == nil then
    unanswered[#unanswered + 1] = requester
  end
  awaiting[requester] = tostring(pinfo.dst)
  follow(pinfo)
  local port = pinfo.src_port
  if not client_ports[port] and port ~= registered_port then
    client_ports[port] = true
    udp_ports:add(port, vornex)
  end
end

-- True when this datagram answers a file-name request that was seen: a
-- file-name response of the right length from the server's address to the
-- client's address and port.
local function answers_request(tvb, pinfo)
  local server = awaiting[endpoint_key(pinfo.dst, pinfo.dst_port)]
  return server ~= nil and server == tostring(pinfo.src)
    and tvb:reported_len() == FNAME_RESP_LEN and tvb:len() >= FLAG_OFFSET + 1
    and tvb(FLAG_OFFSET, 1):uint() == FLAG_FNAME_RESP
end

-- Takes `requester` off the requests without an answer; true when it was
-- on them.
local function answered(requester)
  for i, key in ipairs(unanswered) do
    if key == requester then
      table.remove(unanswered, i)
      return true
    end
  end
  return false
end

-- True when the datagram could open a transfer: a file-name request whose
-- length fits and whose checksum is valid (a truncated one cannot be told).
local function looks_like_request(tvb)
  local len = tvb:reported_len()
  return len >= REQ_MIN_LEN and len <= REQ_MAX_LEN and tvb:len() >= FLAG_OFFSET + 1
    and tvb(FLAG_OFFSET, 1):uint() == FLAG_FNAME and complete(tvb) and checksum_valid(tvb)
end

-- A relay's reply leg, from its port to the client: a valid reply while a
-- requester went on to the child with no answer seen. Answers the oldest
-- such request.
local function answers_relayed_request(tvb)
  local len = tvb:reported_len()
  if #unanswered == 0 or len < HEADER_LEN or not complete(tvb) or not checksum_valid(tvb) then
    return false
  end
  local flag = tvb(FLAG_OFFSET, 1):uint()
  if flag == FLAG_RR or flag == FLAG_SREJ or flag == FLAG_EOF_ACK
      or (flag == FLAG_FNAME_RESP and len == FNAME_RESP_LEN) then
    for i, key in ipairs(unanswered) do
      if gone_on[key] then
        gone_on[key] = nil
        table.remove(unanswered, i)
        return true
      end
    end
  end
  return false
end

-- A relay's request leg: a valid PDU from a requester to another port of
-- the server's address (the child that serves it, whose answer went to the
-- client on the relay's other side).
local function continues_request(tvb, pinfo)
  local requester = endpoint_key(pinfo.src, pinfo.src_port)
  local server = awaiting[requester]
  if server == nil or server ~= tostring(pinfo.dst) or tvb:reported_len() < HEADER_LEN
      or not complete(tvb) or not checksum_valid(tvb) then
    return false
  end
  for _, key in ipairs(unanswered) do
    if key == requester then
      gone_on[requester] = true
    end
  end
  return true
end

function vornex.init()
  for port, _ in pairs(client_ports) do
    if port ~= registered_port then
      udp_ports:remove(port, vornex)
    end
  end
  awaiting = {}
  unanswered = {}
  gone_on = {}
  followed = {}
  client_ports = {}
end

-- ---- Decoding ----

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
  local len = tvb:reported_len()
  if len < REQ_NAME_OFFSET + 1 then
    tree:add_proto_expert_info(ef.payload, "File-name request shorter than 14 bytes")
    return
  end
  tree:add(f.window, tvb(REQ_WINDOW_OFFSET, 4))
  tree:add(f.bufsize, tvb(REQ_BUFFER_OFFSET, 2))
  if not complete(tvb) then
    return
  end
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
  if tvb:reported_len() < PAYLOAD_OFFSET + 4 then
    tree:add_proto_expert_info(ef.payload, what .. " shorter than 11 bytes")
    return
  end
  if tvb:len() >= PAYLOAD_OFFSET + 4 then
    tree:add(field, tvb(PAYLOAD_OFFSET, 4))
  end
end

local function dissect_pdu(tvb, pinfo, tree)
  local len = tvb:reported_len()
  local captured = tvb:len()
  pinfo.cols.protocol:set("VORNEX")
  local pdu_tree = tree:add(vornex, tvb())
  if len < HEADER_LEN or captured < HEADER_LEN then
    if len < HEADER_LEN then
      pdu_tree:add_proto_expert_info(ef.short)
      pinfo.cols.info:set(string.format("LEN %u - shorter than a PDU header", len))
    else
      pinfo.cols.info:set(string.format("LEN %u - header not captured", len))
    end
    return captured
  end

  local seq = tvb(SEQ_OFFSET, 4):uint()
  local flag = tvb(FLAG_OFFSET, 1):uint()
  local verified = complete(tvb)
  local valid = verified and checksum_valid(tvb)
  local payload_len = len - HEADER_LEN
  local payload_captured = captured - HEADER_LEN

  pdu_tree:append_text(string.format(", SEQ# %u, FLAGS %u (%s), LEN %u", seq, flag,
                                     flag_label(flag), len))
  pdu_tree:add(f.seq, tvb(SEQ_OFFSET, 4))

  local ck_range = tvb(CHECKSUM_OFFSET, 2)
  local ck_item = pdu_tree:add(f.checksum, ck_range)
  local status = CHECKSUM_UNVERIFIED
  if not verified then
    ck_item:append_text(" [unverified: the capture holds " .. captured .. " of " .. len ..
                        " bytes]")
    ck_item:add_proto_expert_info(ef.unverified)
  elseif valid then
    status = CHECKSUM_VALID
    ck_item:append_text(" [valid]")
  else
    status = CHECKSUM_BAD
    local expected = checksum_expected(tvb)
    ck_item:append_text(string.format(" [bad, should be 0x%04x]", expected))
    ck_item:add_proto_expert_info(ef.bad_checksum,
      string.format("Bad checksum 0x%04x, should be 0x%04x", ck_range:uint(), expected))
  end
  pdu_tree:add(f.checksum_status, ck_range, status):set_generated()
  if verified then
    pdu_tree:add(f.checksum_calc, ck_range, checksum_expected(tvb)):set_generated()
  end

  pdu_tree:add(f.flags, tvb(FLAG_OFFSET, 1))
  pdu_tree:add(f.len, tvb(SEQ_OFFSET, captured), len):set_generated()
  pdu_tree:add(f.payload_len, tvb(FLAG_OFFSET, 1), payload_len):set_generated()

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
    if payload_captured > 0 then
      pdu_tree:add(f.payload, tvb(PAYLOAD_OFFSET, payload_captured))
    end
  elseif payload_captured > 0 then
    pdu_tree:add(f.data, tvb(PAYLOAD_OFFSET, payload_captured))
  end

  local info = string.format("SEQ# %u LEN %u FLAGS %u %s", seq, len, flag,
                             info_label(flag, seq, tvb))
  if status == CHECKSUM_BAD then
    info = info .. " - Corrupted packet"
  end
  pinfo.cols.info:set(info)

  -- A request opens a transfer to follow; one whose checksum cannot be
  -- verified only here, on a port the user named (the heuristic takes none).
  if flag == FLAG_FNAME and status ~= CHECKSUM_BAD then
    note_request(pinfo)
  end
  return captured
end

-- Called for the preference port, Decode As, the client ports of requests
-- seen and followed conversations. On a client port only the answer to the
-- request and the followed conversation are taken; anything else there is
-- left to other dissectors.
function vornex.dissector(tvb, pinfo, tree)
  local on_pref = registered_port ~= 0
    and (pinfo.src_port == registered_port or pinfo.dst_port == registered_port)
  if not on_pref and not followed[conversation_key(pinfo)] then
    if answers_request(tvb, pinfo) then
      answered(endpoint_key(pinfo.dst, pinfo.dst_port))
      follow(pinfo)
    elseif continues_request(tvb, pinfo) or answers_relayed_request(tvb) then
      follow(pinfo)
    elseif client_ports[pinfo.src_port] or client_ports[pinfo.dst_port] then
      return 0
    end
  end
  return dissect_pdu(tvb, pinfo, tree)
end

-- On any UDP port: a datagram of a followed conversation, the answer to a
-- request seen, or a request.
local function heuristic(tvb, pinfo, tree)
  if not vornex.prefs.heuristic then
    return false
  end
  if followed[conversation_key(pinfo)] then
    dissect_pdu(tvb, pinfo, tree)
    return true
  end
  if answers_request(tvb, pinfo) then
    answered(endpoint_key(pinfo.dst, pinfo.dst_port))
    follow(pinfo)
    dissect_pdu(tvb, pinfo, tree)
    return true
  end
  if continues_request(tvb, pinfo) or answers_relayed_request(tvb) then
    follow(pinfo)
    dissect_pdu(tvb, pinfo, tree)
    return true
  end
  if looks_like_request(tvb) then
    dissect_pdu(tvb, pinfo, tree)
    return true
  end
  return false
end
vornex:register_heuristic("udp", heuristic)

udp_ports:add_for_decode_as(vornex)

function vornex.prefs_changed()
  if registered_port ~= 0 then
    udp_ports:remove(registered_port, vornex)
  end
  registered_port = vornex.prefs.port
  if registered_port ~= 0 then
    udp_ports:add(registered_port, vornex)
  end
end
