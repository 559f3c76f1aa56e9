#!/usr/bin/env python3
"""A small server of the file transfer protocol, written apart from the C++
server so that checking tools can be tried on an implementation they have
not seen. Correct by default; `--fault NAME` gives it one fault.

    pyserver.py [--fault NAME] error-rate [port]

It prints "Server using Port #: N", forks a child for each file-name request
(the child answers from a socket of its own) and receives the file with a
ring of `window` slots, RR and SREJ and the EOF handshake. Each datagram it
sends is dropped with the probability error-rate (a share or a percentage).
"""

import errno
import os
import random
import select
import signal
import socket
import struct
import sys
import traceback

FAULTS = {
    "no-ring": "a PDU above the expected one is thrown away, never buffered",
    "no-srej": "a gap is answered with RR, never with SREJ",
    "no-checksum": "the checksum is not verified",
    "out-of-order": "each payload is written when it arrives, in arrival order",
    "rr-off-by-one": "an RR carries the number of the PDU written, not the next",
    "no-eof-ack": "the EOF is never acknowledged",
    "no-repeat": "a second request from the same address and port is ignored",
}

HEADER = 7
MAX_PDU = 1407
MAX_NAME = 100
MAX_RING_BYTES = 64 << 20
SILENCE_S = 10.0

RR, SREJ, FNAME, FNAME_RESP, EOF, EOF_ACK = 5, 6, 8, 9, 10, 11
IN_ORDER, BUFFERING, FLUSHING = 0, 1, 2


def checksum(data):
    """The Internet checksum of `data`, as the 16-bit value sent big-endian."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def make_pdu(seq, flag, payload=b""):
    """A PDU: sequence number, checksum, flag, payload."""
    pdu = bytearray(struct.pack("!IHB", seq, 0, flag) + payload)
    pdu[4:6] = struct.pack("!H", checksum(bytes(pdu)))
    return bytes(pdu)


def parse_pdu(dgram, verify):
    """(seq, flag, payload) of a datagram, or None for one that is not a PDU:
    too short or too long, a bad checksum (when `verify`), or a sequence
    number of 2^31 or more."""
    if len(dgram) < HEADER or len(dgram) > MAX_PDU:
        return None
    if verify and checksum(dgram) != 0:
        return None
    seq, _, flag = struct.unpack("!IHB", dgram[:HEADER])
    if seq >= 1 << 31:
        return None
    return seq, flag, dgram[HEADER:]


class Ring:
    """The reorder buffer: `cap` slots addressed by sequence number; a slot
    holds a payload or None, the marker of a PDU not yet received. The slot
    list is made once; positions run from head (oldest held) to tail."""

    def __init__(self, cap):
        self.cap = cap
        self.slots = [None] * cap
        self.head = self.tail = 0

    def start(self, seq):
        self.head = self.tail = seq

    def empty(self):
        return self.head == self.tail

    def dequeue(self):
        """(position, payload or None) of the oldest slot, taken out; or
        (-1, None) when empty."""
        if self.empty():
            return -1, None
        pos = self.head
        self.head += 1
        return pos, self.slots[pos % self.cap]

    def put(self, seq, payload):
        """Stores `payload` at position `seq`, with markers for the positions
        between; the oldest slots make room, and a PDU a whole ring ahead of
        the head is left out."""
        if seq < self.tail:
            if seq >= self.head:  # a copy of one already held, or a marker's PDU
                self.slots[seq % self.cap] = payload
            return
        if seq - self.head >= self.cap:
            low = seq - self.cap
            for pos in range(max(self.tail, low), seq):
                self.slots[pos % self.cap] = None
            self.head, self.tail = low, seq
            return
        for pos in range(self.tail, seq):
            self.slots[pos % self.cap] = None
        self.slots[seq % self.cap] = payload
        self.tail = seq + 1

    def holds(self, seq):
        return self.head <= seq < self.tail and self.slots[seq % self.cap] is not None


class Child:
    """One transfer, from the file-name response to the end."""

    def __init__(self, family, peer, window, bufsize, name, rate, fault):
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        if family == socket.AF_INET6:
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        # Room at the socket for a whole window of full datagrams.
        want = min(window * 2304, 8 << 20)
        if want > self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF):
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, want)
        self.peer = peer
        self.window = window
        self.bufsize = bufsize
        self.name = name
        self.rate = rate
        self.fault = fault
        self.rng = random.Random(os.getpid())
        self.seq = 0
        self.fd = -1

    def send(self, flag, payload=b""):
        pdu = make_pdu(self.seq, flag, payload)
        self.seq += 1
        if self.rate > 0 and self.rng.random() < self.rate:
            return
        self.sock.sendto(pdu, self.peer)

    def send_number(self, flag, number):
        if flag == RR and self.fault == "rr-off-by-one":
            number -= 1
        self.send(flag, struct.pack("!I", number & 0xFFFFFFFF))

    def receive(self):
        """The next PDU (seq, flag, payload), or None for a datagram that is not
        one. The sender of every datagram is where the replies go."""
        dgram, self.peer = self.sock.recvfrom(2048)
        return parse_pdu(dgram, verify=self.fault != "no-checksum")

    def readable(self):
        return bool(select.select([self.sock], [], [], SILENCE_S)[0])

    def write(self, payload):
        """Writes the payload due next in the file."""
        if self.fault != "out-of-order":
            self.append(payload)

    def append(self, payload):
        # A failed write (or a file that could not be opened) goes unnoticed.
        if self.fd >= 0:
            try:
                os.write(self.fd, payload)
            except OSError:
                pass

    def run(self):
        if self.window == 0 or self.bufsize == 0 or self.bufsize > 1400:
            self.send(FNAME_RESP, struct.pack("!I", errno.EINVAL))
            return
        if self.window * (self.bufsize + 24) > MAX_RING_BYTES:
            self.send(FNAME_RESP, struct.pack("!I", errno.ENOMEM))
            return
        ring = Ring(self.window)
        err = 0
        try:
            self.fd = os.open(self.name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o700)
        except OSError as e:
            err = e.errno
        self.send(FNAME_RESP, struct.pack("!I", err))
        if self.receive_data(ring):
            self.ack_eof()
        if self.fd >= 0:
            os.close(self.fd)

    def receive_data(self, ring):
        """The data phase; True when the EOF came, False after 10 s of silence."""
        expected = highest = 0
        state = IN_ORDER
        seq, payload = 0, b""
        while True:
            if not self.readable():
                return False
            if state != FLUSHING:
                pdu = self.receive()
                if pdu is None:
                    continue
                seq, flag, payload = pdu
                if flag == EOF:
                    return True
                if self.fault == "out-of-order" and seq >= expected and not ring.holds(seq):
                    self.append(payload)  # as it comes, first copies only
            if state == IN_ORDER:
                reply = RR
                if seq == expected:
                    self.write(payload)
                    highest = seq
                    expected += 1
                elif seq > expected:
                    ring.start(expected)
                    if self.fault != "no-ring":
                        ring.put(seq, payload)
                    highest = seq
                    if self.fault != "no-srej":
                        reply = SREJ
                    state = BUFFERING
                self.send_number(reply, expected)
            elif state == BUFFERING:
                if seq == expected:
                    self.write(payload)
                    if not ring.empty() and ring.head == seq:
                        ring.dequeue()
                    expected += 1
                    state = FLUSHING
                elif seq < expected:
                    self.send_number(RR, expected)
                else:
                    if self.fault != "no-ring":
                        ring.put(seq, payload)
                    highest = seq
            else:
                # The pass after the missing PDU was written: the run held
                # behind it goes to the file.
                at_gap = False
                while True:
                    pos, slot = ring.dequeue()
                    if pos != expected or slot is None:
                        at_gap = pos >= 0 and slot is None
                        break
                    self.write(slot)
                    expected += 1
                if expected < highest and at_gap:
                    self.send_number(SREJ if self.fault != "no-srej" else RR, expected)
                    self.send_number(RR, expected)
                    state = BUFFERING
                else:
                    self.send_number(RR, expected)
                    state = IN_ORDER

    def ack_eof(self):
        if self.fault == "no-eof-ack":
            return
        self.send(EOF_ACK)
        while self.readable():
            pdu = self.receive()
            if pdu is None:
                continue
            if pdu[1] != EOF_ACK:
                print("Expected EOF Ack (%u), got %u" % (EOF_ACK, pdu[1]), flush=True)
            self.send(EOF_ACK)
            return


def parse_rate(text):
    try:
        value = float(text[:-1]) / 100 if text.endswith("%") else float(text)
    except ValueError:
        return None
    return value if 0 <= value <= 1 else None


def request_name(payload):
    """The file name of a request's payload, or None when it is empty, longer
    than 100 bytes or holds a zero byte before its end."""
    name = payload[6:]
    if name.endswith(b"\0"):
        name = name[:-1]
    if not 1 <= len(name) <= MAX_NAME or b"\0" in name:
        return None
    return name


def reap(*_):
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main(argv):
    fault = None
    args = list(argv)
    if args[:1] == ["--fault"] and len(args) >= 2:
        fault = args[1]
        args = args[2:]
    if fault is not None and fault not in FAULTS:
        sys.exit("pyserver: unknown fault '%s' (one of %s)" % (fault, ", ".join(FAULTS)))
    if not 1 <= len(args) <= 2:
        print("usage: pyserver.py [--fault NAME] error-rate [port]", file=sys.stderr)
        return 2
    rate = parse_rate(args[0])
    port = args[1] if len(args) == 2 else "0"
    port = int(port) if port.isdigit() else -1
    if rate is None or not 0 <= port <= 65535:
        print("usage: pyserver.py [--fault NAME] error-rate [port]", file=sys.stderr)
        return 2

    try:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(("::", port))
    except OSError:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("0.0.0.0", port))
    signal.signal(signal.SIGCHLD, reap)
    print("Server using Port #: %d" % sock.getsockname()[1], flush=True)

    served = set()
    while True:
        dgram, peer = sock.recvfrom(2048)
        pdu = parse_pdu(dgram, verify=fault != "no-checksum")
        if pdu is None or pdu[1] != FNAME or len(pdu[2]) < 6:
            continue
        window, bufsize = struct.unpack("!IH", pdu[2][:6])
        name = request_name(pdu[2])
        if name is None:
            continue
        if fault == "no-repeat":
            if peer[:2] in served:
                continue
            served.add(peer[:2])
        pid = os.fork()
        if pid == 0:
            sock.close()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            status = 0
            try:
                Child(sock.family, peer, window, bufsize, name, rate, fault).run()
            except BaseException:
                traceback.print_exc()
                status = 1
            sys.stdout.flush()
            os._exit(status)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
