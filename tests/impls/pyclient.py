#!/usr/bin/env python3
"""A small client of the file transfer protocol, written apart from the C++
client so that checking tools can be tried on an implementation they have
not seen. Correct by default; `--fault NAME` gives it one fault.

    pyclient.py [--fault NAME] FILE REMOTE HOST PORT WINDOW BUFFER RATE

It sends FILE to the server at HOST and PORT, stored there as REMOTE, in
PDUs of BUFFER bytes with at most WINDOW unacknowledged, and drops each
datagram it sends with the probability RATE (a share or a percentage).

Exit status: 0 every byte was acknowledged and the EOF exchange is over (an
EOF unanswered after 8 sendings leaves a warning: the bytes were all
acknowledged); 1 no progress for 10 s; 2 bad command line; 3 FILE
unreadable; 4 unknown host; 5 no answer to the file-name request; 6 the
server refused REMOTE; 7 the server reported a failed write.
"""

import os
import random
import select
import socket
import struct
import sys
import time

FAULTS = {
    "ignore-srej": "an SREJ is not answered; only the timeout resends",
    "overrun-window": "WINDOW + 4 PDUs are kept outstanding",
    "no-retry": "the file-name request is sent once only",
    "early-exit": "exits 0 right after sending the EOF",
}

USAGE = "usage: pyclient.py [--fault NAME] FILE REMOTE HOST PORT WINDOW BUFFER RATE"
HEADER = 7
MAX_PDU = 1407
GIVE_UP_S = 10.0
FIRST_RETRY_S = 0.3
MAX_RETRY_S = 2.0
FIRST_RTO_S = 0.2
MIN_RTO_S = 0.02
MAX_RTO_S = 1.0
EOF_TRIES = 8

DATA, RESENT, RR, SREJ, TIMEOUT_RESENT = 3, 4, 5, 6, 7
FNAME, FNAME_RESP, EOF, EOF_ACK = 8, 9, 10, 11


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


def parse_pdu(dgram):
    """(seq, flag, payload) of a valid datagram, else None."""
    if len(dgram) < HEADER or len(dgram) > MAX_PDU or checksum(dgram) != 0:
        return None
    seq, _, flag = struct.unpack("!IHB", dgram[:HEADER])
    return seq, flag, dgram[HEADER:]


def fail(status, message):
    print("pyclient: " + message, file=sys.stderr, flush=True)
    sys.exit(status)


class Client:
    """One transfer: `server` is the address asked until the file-name
    response names the server's own."""

    def __init__(self, sock, server, rate, fault):
        self.sock = sock
        self.server = server
        self.connected = False
        self.rate = rate
        self.fault = fault
        self.rng = random.Random(os.getpid())
        self.srtt = None
        self.rttvar = 0.0

    def sample_rtt(self, rtt):
        if self.srtt is None:
            self.srtt, self.rttvar = rtt, rtt / 2
        else:
            self.rttvar = 0.75 * self.rttvar + 0.25 * abs(self.srtt - rtt)
            self.srtt = 0.875 * self.srtt + 0.125 * rtt

    def rto(self):
        """The retransmission timeout from the round trips measured."""
        if self.srtt is None:
            return FIRST_RTO_S
        return min(max(self.srtt + max(self.srtt, 4 * self.rttvar), MIN_RTO_S), MAX_RTO_S)

    def send(self, pdu):
        if self.rate > 0 and self.rng.random() < self.rate:
            return
        self.sock.sendto(pdu, self.server)

    def receive(self, until):
        """The next valid PDU from the server before the time `until`, or None.
        Before the server is known (`self.server` is the address asked), any
        sender's file-name response counts."""
        while True:
            left = until - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            dgram, peer = self.sock.recvfrom(2048)
            pdu = parse_pdu(dgram)
            if pdu is None:
                continue
            if peer[:2] == self.server[:2] or (not self.connected and pdu[1] == FNAME_RESP):
                return pdu, peer

    def request(self, window, bufsize, remote):
        """The file-name exchange; the response's sender is the server from now."""
        pdu = make_pdu(0, FNAME, struct.pack("!IH", window, bufsize) + remote)
        start = time.monotonic()
        interval = FIRST_RETRY_S
        tries = 0
        while True:
            self.send(pdu)
            sent = time.monotonic()
            tries += 1
            until = min(time.monotonic() + interval, start + GIVE_UP_S)
            if self.fault == "no-retry":
                until = start + GIVE_UP_S
            got = self.receive(until)
            if got is not None:
                (_, _, payload), peer = got
                if tries == 1:
                    self.sample_rtt(time.monotonic() - sent)
                break
            if time.monotonic() >= start + GIVE_UP_S:
                fail(5, "no answer from the server")
            interval = min(interval * 2, MAX_RETRY_S)
        self.server = peer
        self.connected = True
        err = struct.unpack("!I", payload[:4])[0] if len(payload) >= 4 else 0
        if err:
            fail(6, "the server refused '%s': %s" % (os.fsdecode(remote), os.strerror(err)))

    def check_refusal(self, flag, payload):
        if flag == FNAME_RESP and len(payload) >= 4:
            err = struct.unpack("!I", payload[:4])[0]
            if err:
                fail(7, "the server could not store the file: %s" % os.strerror(err))

    def transfer(self, pdus, window):
        """Sends every PDU; returns once all are acknowledged."""
        limit = window + 4 if self.fault == "overrun-window" else window
        base = nxt = 0
        # When each PDU was first sent. Only an RR for a PDU sent after the
        # last resend gives a round-trip sample: one sent before it may have
        # waited at the server behind a gap.
        sent_at = [0.0] * len(pdus)
        resent_at = 0.0
        rto = self.rto()
        progress = time.monotonic()
        timer = progress + rto
        while base < len(pdus):
            while nxt < len(pdus) and nxt - base < limit:
                self.send(make_pdu(nxt, DATA, pdus[nxt]))
                sent_at[nxt] = time.monotonic()
                nxt += 1
            now = time.monotonic()
            if now - progress > GIVE_UP_S:
                fail(1, "no progress for %g s at PDU %d" % (GIVE_UP_S, base))
            got = self.receive(min(timer, progress + GIVE_UP_S + 0.01))
            if got is None:
                if time.monotonic() >= timer:
                    self.send(make_pdu(base, TIMEOUT_RESENT, pdus[base]))
                    resent_at = time.monotonic()
                    rto = min(rto * 2, MAX_RTO_S)
                    timer = time.monotonic() + rto
                continue
            (_, flag, payload), _ = got
            self.check_refusal(flag, payload)
            if flag not in (RR, SREJ) or len(payload) < 4:
                continue
            if flag == SREJ and self.fault == "ignore-srej":
                continue
            number = struct.unpack("!I", payload[:4])[0]
            if number > nxt:
                continue  # a number never sent
            if number > base:
                if flag == RR and sent_at[number - 1] > resent_at:
                    self.sample_rtt(time.monotonic() - sent_at[number - 1])
                base = number
                progress = time.monotonic()
                rto = self.rto()
                timer = progress + rto
            if flag == SREJ and base <= number < nxt:
                self.send(make_pdu(number, RESENT, pdus[number]))
                resent_at = time.monotonic()
                timer = time.monotonic() + rto

    def finish(self, count):
        """The EOF exchange: the EOF until the server's EOF_ACK comes, then
        ours. Every byte is acknowledged by now, so an EOF that stays
        unanswered after EOF_TRIES sendings leaves only a warning."""
        eof = make_pdu(count, EOF)
        self.send(eof)
        if self.fault == "early-exit":
            sys.exit(0)
        wait = self.rto()
        for tries in range(1, EOF_TRIES + 1):
            until = time.monotonic() + wait
            while True:
                got = self.receive(until)
                if got is None:
                    break
                (_, flag, payload), _ = got
                self.check_refusal(flag, payload)
                if flag == EOF_ACK:
                    self.send(make_pdu(count + 1, EOF_ACK))
                    return
            if tries < EOF_TRIES:
                wait = min(wait * 2, MAX_RETRY_S)
                self.send(eof)
        print("pyclient: warning: the EOF was not acknowledged; every byte had been acknowledged",
              file=sys.stderr, flush=True)


def parse_rate(text):
    try:
        value = float(text[:-1]) / 100 if text.endswith("%") else float(text)
    except ValueError:
        return None
    return value if 0 <= value < 1 else None


def main(argv):
    fault = None
    args = list(argv)
    if args[:1] == ["--fault"] and len(args) >= 2:
        fault = args[1]
        args = args[2:]
    if fault is not None and fault not in FAULTS:
        fail(2, "unknown fault '%s' (one of %s)" % (fault, ", ".join(FAULTS)))
    if len(args) != 7:
        fail(2, USAGE)
    path, remote, host, port, window, bufsize, rate = args
    try:
        port, window, bufsize = int(port), int(window), int(bufsize)
    except ValueError:
        fail(2, USAGE)
    rate = parse_rate(rate)
    remote = os.fsencode(remote)
    if (rate is None or not 1 <= port <= 65535 or not 1 <= window < 1 << 32
            or not 1 <= bufsize <= 1400 or not 1 <= len(remote) <= 100):
        fail(2, USAGE)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        fail(3, "cannot read %s: %s" % (path, e.strerror))
    try:
        family, _, _, _, addr = socket.getaddrinfo(host, port, 0, socket.SOCK_DGRAM)[0]
    except socket.gaierror as e:
        fail(4, "unknown host %s: %s" % (host, e))
    sock = socket.socket(family, socket.SOCK_DGRAM)
    pdus = [data[i:i + bufsize] for i in range(0, len(data), bufsize)]
    client = Client(sock, addr, rate, fault)
    client.request(window, bufsize, remote)
    client.transfer(pdus, window)
    client.finish(len(pdus))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
