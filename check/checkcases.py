"""The cases of vornex-check, for a server and for a client under test.

Each case is a function of a Context that returns normally when the
implementation met the case's requirement and raises CaseFailed when it did
not. Verdicts come from the datagrams seen (by the scripted end, or in the
event log of the path between the two ends) and from the stored file, never
from what the implementation prints. A timing requirement says its slack.
"""

import os
import select
import random
import socket
import struct
import time

from checkcore import (CaseBroken, CaseFailed, Scripted,
                       FLAG_DATA, FLAG_RESENT, FLAG_RR, FLAG_SREJ,
                       FLAG_FNAME, FLAG_FNAME_RESP, FLAG_EOF, FLAG_EOF_ACK,
                       build_pdu, carried, first_wrong_byte, is_data,
                       request_payload, show)


class Case:
    def __init__(self, role, name, requires, fn, kind, timeout):
        self.role = role
        self.name = name
        self.group = name.split(".")[0]
        self.requires = requires
        self.fn = fn
        self.kind = kind
        self.timeout = timeout


CASES = []


def case(role, name, requires, kind="check", timeout=40):
    def add(fn):
        CASES.append(Case(role, name, requires, fn, kind, timeout))
        return fn
    return add


def content(seed, size):
    """`size` bytes that depend on `seed` only."""
    return random.Random(seed).randbytes(size)


# --- The server under test, driven by hand-made datagrams -------------------

class Client:
    """A scripted client of the server under test: sends what a case says
    and checks each answer as it comes."""

    def __init__(self, ctx, server_port, window=8, buffer=1000, pdus=6,
                 name="check.bin"):
        self.ctx = ctx
        self.end = Scripted(ctx.events_path(), "client")
        ctx.on_cleanup(self.end.close)
        self.main = ("127.0.0.1", server_port)
        self.child = None
        self.window, self.buffer, self.name = window, buffer, name
        self.data = content(ctx.seed * 7919 + pdus, pdus * buffer - buffer // 3)
        self.chunks = [self.data[i:i + buffer]
                       for i in range(0, len(self.data), buffer)]
        self.last = None

    def send_request(self, window=None, buffer=None, name=None, to=None):
        payload = request_payload(self.window if window is None else window,
                                  self.buffer if buffer is None else buffer,
                                  self.name if name is None else name)
        self.last = self.end.send(build_pdu(0, FLAG_FNAME, payload),
                                  to or self.main)
        return self.last

    def reply(self, timeout):
        """The next valid datagram within `timeout` s, corrupt ones passed
        over; None when none came."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.end.recv(max(0.0, deadline - time.monotonic()))
            if got is None:
                return None
            if got[1] is not None:
                return got

    def handshake(self, timeout=3.0):
        """Sends the request and requires an accepting response from a
        port of the child's own; the child's address is kept."""
        self.send_request()
        got = self.reply(timeout)
        if got is None:
            raise CaseFailed("required a file-name response (flag 9) within "
                             "%.1f s of the request, got nothing" % timeout,
                             self.last)
        d, seq, flag, payload, addr = got
        if flag != FLAG_FNAME_RESP:
            raise CaseFailed("required a file-name response (flag 9) to the "
                             "request, got %s" % show(d), d)
        err = carried(payload)
        if err != 0:
            raise CaseFailed("required the request for '%s' to be accepted "
                             "(error number 0), got error number %s" %
                             (self.name, err), d)
        self.child = addr
        return d, addr

    def send(self, seq, flag=FLAG_DATA, payload=None):
        if payload is None:
            payload = self.chunks[seq]
        self.last = self.end.send(build_pdu(seq, flag, payload), self.child)
        return self.last

    def expect(self, flag, n, why, timeout=2.0):
        """Requires the next answer to be `flag` carrying `n`."""
        name = {FLAG_RR: "RR", FLAG_SREJ: "SREJ"}[flag]
        got = self.reply(timeout)
        if got is None:
            raise CaseFailed("required %s %d (%s) within %.1f s, got nothing"
                             % (name, n, why, timeout), self.last)
        d = got[0]
        if got[2] != flag or carried(got[3]) != n:
            raise CaseFailed("required %s %d (%s), got %s" %
                             (name, n, why, show(d)), d)
        return d

    def in_order(self, seqs):
        """Sends each PDU of `seqs` and requires RR n+1 for each n: they
        come in order."""
        for seq in seqs:
            self.send(seq)
            self.expect(FLAG_RR, seq + 1, "PDU %d came in order" % seq)

    def quiet(self, seconds, why):
        """Requires no answer for `seconds`."""
        got = self.reply(seconds)
        if got is not None:
            raise CaseFailed("required no answer (%s), got %s" %
                             (why, show(got[0])), got[0])

    def drain(self, seconds):
        """Every valid answer within `seconds` (stops early after a quiet
        tenth of a second once one came)."""
        out = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got = self.reply(0.1 if out else deadline - time.monotonic())
            if got is None:
                if out:
                    break
                continue
            out.append(got)
        return out

    def finish(self, seconds=5.0):
        """Plays a correct sender from here on: sends what the server asks
        for until it acknowledges every PDU, then the EOF exchange. Requires
        that to end within `seconds`."""
        total = len(self.chunks)
        deadline = time.monotonic() + seconds
        acked = 0
        while acked < total and time.monotonic() < deadline:
            got = self.reply(0.3)
            if got is None:
                # Silence: send the lowest PDU not acknowledged, as a
                # sender's timeout does.
                self.send(acked, FLAG_RESENT)
                continue
            d, _, flag, payload, _ = got
            n = carried(payload)
            if flag == FLAG_RR and n is not None:
                if n > total:
                    raise CaseFailed("required RR at most %d (%d PDUs were "
                                     "sent), got %s" % (total, total, show(d)), d)
                acked = max(acked, n)
                if n < total and n == acked:
                    self.send(n, FLAG_RESENT)
            elif flag == FLAG_SREJ and n is not None and n < total:
                self.send(n, FLAG_RESENT)
        if acked < total:
            raise CaseFailed("required every PDU to be acknowledged (RR %d) "
                             "within %.0f s, the highest RR was %d" %
                             (total, seconds, acked), self.last)
        self.eof()

    def eof(self):
        """The EOF exchange: EOF, an EOF acknowledgement required; ours;
        a second one required."""
        for attempt in range(3):
            self.last = self.end.send(build_pdu(len(self.chunks), FLAG_EOF),
                                      self.child)
            got = self.wait_flag(FLAG_EOF_ACK, 2.0)
            if got:
                break
        else:
            raise CaseFailed("required an EOF acknowledgement (flag 11) to "
                             "the EOF (sent 3 times, 2 s apart), got none",
                             self.last)
        self.last = self.end.send(build_pdu(len(self.chunks) + 1, FLAG_EOF_ACK),
                                  self.child)
        if not self.wait_flag(FLAG_EOF_ACK, 2.5):
            raise CaseFailed("required a second EOF acknowledgement (flag 11) "
                             "within 2.5 s of ours, got none", self.last)

    def wait_flag(self, flag, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got = self.reply(deadline - time.monotonic())
            if got is None:
                return None
            if got[2] == flag:
                return got
        return None

    def check_file(self):
        """Requires the stored file to hold exactly what was sent."""
        stored = os.path.join(self.ctx.impl_dir, self.name)
        try:
            with open(stored, "rb") as f:
                got = f.read()
        except OSError:
            raise CaseFailed("required '%s' stored in the server's folder, "
                             "found no such file" % self.name)
        if got != self.data:
            where = first_wrong_byte(self.data, got)
            raise CaseFailed("required the stored file to equal the %d bytes "
                             "sent, it holds %d bytes, first wrong at byte %d "
                             "(PDU %d)" % (len(self.data), len(got), where,
                                           where // self.buffer))


def scripted(ctx, **kw):
    port = ctx.start_impl_server(0)
    return Client(ctx, port, **kw)


@case("server", "handshake.new_port",
      "a file-name request is accepted with a response of error number 0 "
      "and sequence number 0, sent from a port other than the server's")
def s_new_port(ctx):
    c = scripted(ctx)
    d, addr = c.handshake()
    if d["seq"] != 0:
        raise CaseFailed("required the file-name response to carry sequence "
                         "number 0, got %d" % d["seq"], d)
    if addr[1] == c.main[1]:
        raise CaseFailed("required the file-name response from a port of the "
                         "child's own, got it from the server's port %d" %
                         addr[1], d)
    c.finish()
    c.check_file()


@case("server", "handshake.refused",
      "a request that cannot be served (a folder that does not exist, a "
      "window of 0, a name of 101 bytes) is refused with a non-zero error "
      "number or not answered, creates no file, and the server goes on "
      "serving")
def s_refused(ctx):
    c = scripted(ctx)
    for label, kw in (("a name in a folder that does not exist",
                       {"name": "no/such/folder/f"}),
                      ("a window of 0", {"window": 0, "name": "w0.bin"}),
                      ("a name of 101 bytes", {"name": "n" * 101})):
        c.send_request(**kw)
        got = c.reply(2.0)
        if got is not None:
            d = got[0]
            if got[2] == FLAG_FNAME_RESP and carried(got[3]) == 0:
                raise CaseFailed("required %s to be refused, got error "
                                 "number 0 (accepted)" % label, d)
            if got[2] != FLAG_FNAME_RESP:
                raise CaseFailed("required %s to be refused with a file-name "
                                 "response or not answered, got %s" %
                                 (label, show(d)), d)
        c.drain(0.2)
    for name in ("w0.bin", "n" * 101):
        if os.path.exists(os.path.join(ctx.impl_dir, name)):
            raise CaseFailed("required no file for a refused request, found "
                             "'%s'" % name[:20])
    # A new client asks: the server must still serve.
    c.end.new_port()
    c.handshake()
    c.finish()
    c.check_file()


@case("server", "handshake.repeated_request",
      "a file-name request sent again (its response lost) is answered again, "
      "and the transfer then goes on to a complete file")
def s_repeated(ctx):
    c = scripted(ctx)
    c.handshake()
    # The same request again, as a client whose response was lost sends it.
    c.send_request()
    got = c.reply(3.0)
    if got is None:
        raise CaseFailed("required a file-name response to the repeated "
                         "request within 3 s, got nothing", c.last)
    if got[2] != FLAG_FNAME_RESP:
        raise CaseFailed("required a file-name response to the repeated "
                         "request, got %s" % show(got[0]), got[0])
    c.child = got[4]
    c.finish()
    c.check_file()


@case("server", "handshake.response_lost",
      "with the first file-name response lost on the path, our client's "
      "retried request is answered and the file is stored intact")
def s_response_lost(ctx):
    ctx.transfer(["--drop", "down:fname_resp@1"], size=60000)


@case("server", "data.rr_in_order",
      "each data PDU that comes in order, n, is answered with RR n+1")
def s_rr_in_order(ctx):
    c = scripted(ctx, window=4, pdus=5)
    c.handshake()
    c.in_order(range(5))
    c.eof()
    c.check_file()


@case("server", "data.srej_lowest",
      "the first PDU after a gap is answered with SREJ for the lowest "
      "missing PDU; the PDUs above the gap are then not answered")
def s_srej_lowest(ctx):
    c = scripted(ctx, window=8, pdus=6)
    c.handshake()
    c.in_order((0, 1))
    c.send(3)
    c.expect(FLAG_SREJ, 2, "PDU 2 is the lowest missing after PDU 3 came")
    c.send(4)
    c.quiet(0.3, "PDU 4 is buffered behind the gap at 2")
    c.finish()
    c.check_file()


def resend_and_poke(c, seq):
    """Sends the missing `seq`, and again 0.3 s later when nothing came:
    a receiver may answer the drained ring at the next datagram only."""
    c.send(seq, FLAG_RESENT)
    got = c.drain(0.3)
    if not got:
        c.send(seq, FLAG_RESENT)
        got = c.drain(1.0)
    return got


@case("server", "data.ring_drained",
      "after one lost PDU is resent, the PDUs buffered behind it are "
      "written from the ring: the next RR acknowledges all of them")
def s_ring_drained(ctx):
    c = scripted(ctx, window=8, pdus=7)
    c.handshake()
    c.in_order((0, 1))
    c.send(3)
    c.expect(FLAG_SREJ, 2, "PDU 2 is missing")
    for seq in (4, 5):
        c.send(seq)
    c.drain(0.2)
    got = resend_and_poke(c, 2)
    first = next((g for g in got if g[2] in (FLAG_RR, FLAG_SREJ)), None)
    if first is None:
        raise CaseFailed("required RR 6 after the resend of PDU 2 (PDUs 3 to "
                         "5 waited in the ring), got nothing", c.last)
    if first[2] != FLAG_RR or carried(first[3]) != 6:
        raise CaseFailed("required RR 6 after the resend of PDU 2 (PDUs 3 to "
                         "5 waited in the ring), got %s" % show(first[0]),
                         first[0])
    c.finish()
    c.check_file()


@case("server", "data.several_losses",
      "with two PDUs of one window lost, the server asks for each, the "
      "lower first, and the file is complete after both are resent")
def s_several(ctx):
    c = scripted(ctx, window=8, pdus=7)
    c.handshake()
    c.in_order([0])
    c.send(2)
    c.expect(FLAG_SREJ, 1, "PDU 1 is the lowest missing")
    for seq in (4, 5):
        c.send(seq)
    c.drain(0.2)
    got = resend_and_poke(c, 1)
    named = [g for g in got if g[2] in (FLAG_RR, FLAG_SREJ)]
    if not named:
        raise CaseFailed("required SREJ 3 after the resend of PDU 1 (PDU 3 "
                         "still missing), got nothing", c.last)
    srej3 = any(g[2] == FLAG_SREJ and carried(g[3]) == 3 for g in named)
    bad = next((g for g in named if carried(g[3]) not in (3,)), None)
    if bad is not None:
        raise CaseFailed("required SREJ 3 (or RR 3) after the resend of PDU "
                         "1: PDUs 0 to 2 are written, 3 is missing; got %s" %
                         show(bad[0]), bad[0])
    if not srej3 and not any(g[2] == FLAG_RR for g in named):
        raise CaseFailed("required SREJ 3 after the resend of PDU 1, got %s"
                         % show(named[0][0]), named[0][0])
    got = resend_and_poke(c, 3)
    first = next((g for g in got if g[2] in (FLAG_RR, FLAG_SREJ)), None)
    if first is None or first[2] != FLAG_RR or carried(first[3]) != 6:
        raise CaseFailed("required RR 6 after the resend of PDU 3 (PDUs 4 "
                         "and 5 waited in the ring), got %s" %
                         (show(first[0]) if first else "nothing"),
                         first[0] if first else c.last)
    c.finish()
    c.check_file()


@case("server", "data.checksum",
      "a data PDU that fails its checksum is dropped unanswered and not "
      "written; the same PDU sent intact is then taken")
def s_checksum(ctx):
    c = scripted(ctx, window=8, pdus=4)
    c.handshake()
    c.in_order([0])
    bad = bytearray(build_pdu(1, FLAG_DATA, c.chunks[1]))
    # Change one payload byte and keep it an odd change of the sum, which
    # no checksum arithmetic can undo: the datagram fails.
    bad[20] ^= 0x01
    c.last = c.end.send(bytes(bad), c.child)
    c.quiet(0.5, "PDU 1 failed its checksum")
    c.send(1)
    c.expect(FLAG_RR, 2, "PDU 1 came intact")
    c.finish()
    c.check_file()


@case("server", "data.duplicates",
      "a second copy of a PDU already written is answered with RR repeating "
      "the next expected PDU and not written again")
def s_duplicates(ctx):
    c = scripted(ctx, window=8, pdus=4)
    c.handshake()
    c.in_order((0, 1))
    c.send(1)
    c.expect(FLAG_RR, 2, "PDU 1 came again: already written")
    c.send(0)
    c.expect(FLAG_RR, 2, "PDU 0 came again: already written")
    c.finish()
    c.check_file()


@case("server", "data.reorder",
      "PDUs that come out of order are written in order")
def s_reorder(ctx):
    c = scripted(ctx, window=8, pdus=6)
    c.handshake()
    for seq in (0, 2, 4, 3, 1, 5):
        c.send(seq)
    c.drain(0.3)
    c.finish()
    c.check_file()


@case("server", "data.window_limit",
      "PDUs sent beyond the granted window do not upset the file: it is "
      "written in order and complete once the sender keeps to the window")
def s_window_limit(ctx):
    c = scripted(ctx, window=4, pdus=10)
    c.handshake()
    c.in_order([0])
    for seq in range(2, 10):
        c.send(seq)
    c.drain(0.3)
    c.finish(seconds=8)
    c.check_file()


@case("server", "eof.handshake",
      "the EOF is answered with an EOF acknowledgement; ours is answered "
      "with a second one; the file is then complete")
def s_eof(ctx):
    c = scripted(ctx, window=4, pdus=3)
    c.handshake()
    c.in_order(range(3))
    c.last = c.end.send(build_pdu(3, FLAG_EOF), c.child)
    got = c.wait_flag(FLAG_EOF_ACK, 2.0)
    if got is None:
        raise CaseFailed("required an EOF acknowledgement (flag 11) within "
                         "2 s of the EOF, got none", c.last)
    c.last = c.end.send(build_pdu(4, FLAG_EOF_ACK), c.child)
    if c.wait_flag(FLAG_EOF_ACK, 2.5) is None:
        raise CaseFailed("required a second EOF acknowledgement within 2.5 s "
                         "of ours, got none", c.last)
    time.sleep(0.2)
    c.check_file()


@case("server", "eof.ack_lost",
      "when its EOF acknowledgement is lost, the EOF sent again is answered "
      "with an EOF acknowledgement")
def s_eof_ack_lost(ctx):
    c = scripted(ctx, window=4, pdus=2)
    c.handshake()
    c.in_order(range(2))
    c.last = c.end.send(build_pdu(2, FLAG_EOF), c.child)
    if c.wait_flag(FLAG_EOF_ACK, 2.0) is None:
        raise CaseFailed("required an EOF acknowledgement within 2 s of the "
                         "EOF, got none", c.last)
    # As if that acknowledgement was lost: the EOF again.
    c.last = c.end.send(build_pdu(3, FLAG_EOF), c.child)
    if c.wait_flag(FLAG_EOF_ACK, 2.5) is None:
        raise CaseFailed("required an EOF acknowledgement to the EOF sent "
                         "again (the first acknowledgement lost) within "
                         "2.5 s, got none", c.last)
    time.sleep(0.2)
    c.check_file()


@case("server", "silence.ten_seconds",
      "a child whose client falls silent ends about 10 s later: it answers "
      "after 5 s of silence and no longer after 12 s (2 s of slack)",
      timeout=45)
def s_silence(ctx):
    c = scripted(ctx, window=4, pdus=3)
    c.handshake()
    c.in_order([0])
    time.sleep(5)
    c.send(0)
    c.expect(FLAG_RR, 1, "PDU 0 came again after 5 s of silence: the child "
             "must still be there", timeout=2.0)
    time.sleep(12)
    c.send(1)
    got = c.reply(1.0)
    if got is not None:
        raise CaseFailed("required the child to have ended after 12 s of "
                         "silence (10 s and 2 s of slack), it answered %s" %
                         show(got[0]), got[0])


# --- Whole transfers across the path ------------------------------------------

def transfer_case(role, name, requires, faults, rate=0.0, size=300000,
                  window=16, buffer=1000, timeout=60):
    def run(ctx):
        ctx.transfer(faults, rate=rate, size=size, window=window,
                     buffer=buffer)
    case(role, name, requires, timeout=timeout)(run)


for role in ("server", "client"):
    for pct in (5, 10, 20):
        transfer_case(role, "transfer.rate%d" % pct,
                      "a whole file crosses intact with both ends' libraries "
                      "at error rate %d%% ({rate} = %.2f)" % (pct, pct / 100),
                      [], rate=pct / 100)
    transfer_case(role, "transfer.reorder",
                  "a whole file crosses intact on a path that reorders "
                  "(20 ms delay, 10 ms jitter, 10% sent ahead)",
                  ["--delay", "20", "--jitter", "10", "--reorder", "10%"])
    transfer_case(role, "transfer.duplicate",
                  "a whole file crosses intact on a path that duplicates 10% "
                  "of the datagrams both ways", ["--duplicate", "10%"])
    transfer_case(role, "transfer.corrupt",
                  "a whole file crosses intact on a path that corrupts 10% of "
                  "the datagrams both ways (the checksum must catch each)",
                  ["--corrupt", "10%"])
    transfer_case(role, "transfer.loss",
                  "a whole file crosses intact on a path that loses 5% of the "
                  "datagrams both ways", ["--loss", "5%"])
    transfer_case(role, "eof.ack_lost_on_path",
                  "with the first EOF acknowledgement lost on the path, the "
                  "EOF exchange still completes and the file is stored intact",
                  ["--drop", "down:eof_ack@1"], size=30000)


@case("server", "measure.goodput",
      "bytes per second of a 2 MB file on a path with 10 ms delay and 2% "
      "loss, against our server on the same path and seed; resends per lost "
      "PDU", kind="measure", timeout=90)
def s_goodput(ctx):
    ctx.measure(["--delay", "10", "--loss", "2%"], size=2000000, window=64,
                buffer=1400)


@case("client", "measure.goodput",
      "bytes per second of a 2 MB file on a path with 10 ms delay and 2% "
      "loss, against our client on the same path and seed; resends per lost "
      "PDU", kind="measure", timeout=90)
def c_goodput(ctx):
    ctx.measure(["--delay", "10", "--loss", "2%"], size=2000000, window=64,
                buffer=1400)


# --- The client under test, facing a scripted server ---------------------------

class Server:
    """A scripted server for the client under test: a main socket that takes
    the request and a child socket that receives the data, each datagram
    logged."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.end = Scripted(ctx.events_path(), "server")
        ctx.on_cleanup(self.end.close)
        self.port = self.end.sock.getsockname()[1]
        self.child = None
        self.client = None
        self.seq = 0
        self.last = None

    def take_request(self, timeout=3.0):
        """Requires a file-name request within `timeout`; returns its record,
        window, buffer, name and sender."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.end.recv(deadline - time.monotonic())
            if got is None:
                break
            d, seq, flag, payload, addr = got
            if flag == FLAG_FNAME and len(payload) >= 7:
                window, buffer = struct.unpack_from("!IH", payload, 0)
                return d, window, buffer, payload[6:].rstrip(b"\0"), addr
        raise CaseFailed("required a file-name request (flag 8) within %.0f s "
                         "of the start, got none" % timeout)

    def answer(self, addr, err=0):
        """Answers from a new socket of its own, as a server's child does."""
        old = self.end.sock
        self.end.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.end.sock.bind(("127.0.0.1", 0))
        self.main = old
        self.ctx.on_cleanup(old.close)
        self.client = addr
        self.last = self.end.send(build_pdu(0, FLAG_FNAME_RESP,
                                            struct.pack("!I", err)), addr)
        self.seq = 1

    def send(self, flag, n=None):
        payload = b"" if n is None else struct.pack("!I", n)
        self.last = self.end.send(build_pdu(self.seq, flag, payload), self.client)
        self.seq += 1
        return self.last

    def recv(self, timeout):
        return self.end.recv(timeout)


def start_client_against(ctx, srv, window=8, buffer=1000, size=20000,
                         rate=0.0):
    src = ctx.make_file("send.bin", size)
    prog = ctx.start_impl_client(srv.port, src, "stored.bin", window, buffer,
                                 rate)
    return prog, src


@case("client", "handshake.request_retried",
      "a file-name request left unanswered is sent again within 3 s, with "
      "the window, buffer size and name it was given")
def c_retried(ctx):
    srv = Server(ctx)
    prog, _ = start_client_against(ctx, srv, window=8, buffer=1000)
    d, window, buffer, name, addr = srv.take_request(5.0)
    if (window, buffer, name) != (8, 1000, b"stored.bin"):
        raise CaseFailed("required the request to carry window 8, buffer 1000 "
                         "and name 'stored.bin', got window %d, buffer %d, "
                         "name %r" % (window, buffer, name[:40].decode(
                             "latin-1")), d)
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        got = srv.recv(deadline - time.monotonic())
        if got is None:
            break
        if got[2] == FLAG_FNAME:
            return
    raise CaseFailed("required the unanswered file-name request to be sent "
                     "again within 3 s, got no second request", d)


@case("client", "handshake.new_port",
      "after a response from a new port, every data PDU goes to that port")
def c_new_port(ctx):
    srv = Server(ctx)
    prog, src = start_client_against(ctx, srv, window=4, buffer=1000,
                                     size=6000)
    d, window, buffer, name, addr = srv.take_request(5.0)
    srv.answer(addr)
    # Data at the old (main) port is a departure; data at the new one is
    # what is required.
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        r, _, _ = select.select([srv.main, srv.end.sock], [], [], 0.2)
        if srv.main in r:
            data, _ = srv.main.recvfrom(65536)
            if len(data) >= 7 and data[6] != FLAG_FNAME:
                raise CaseFailed("required the data PDUs to go to the port of "
                                 "the file-name response, one came to the "
                                 "server's first port")
        if srv.end.sock in r:
            got = srv.recv(0)
            if got and got[2] is not None and is_data(got[2]):
                return
    raise CaseFailed("required data PDUs at the port of the file-name response "
                     "within 3 s, got none", srv.last)


@case("client", "handshake.refused",
      "a request refused by the server (error number 2) makes the client "
      "exit with a non-zero status, without sending data")
def c_refused(ctx):
    srv = Server(ctx)
    prog, _ = start_client_against(ctx, srv)
    d, window, buffer, name, addr = srv.take_request(5.0)
    srv.answer(addr, err=2)
    status = prog.wait(12)
    if status is None:
        raise CaseFailed("required the client to exit after the refusal, it "
                         "still ran after 12 s", srv.last)
    if status == 0:
        raise CaseFailed("required a non-zero exit status after the server "
                         "refused the request, got 0 (a false success)",
                         srv.last)
    data = next((x for x in srv.end.seen if x["dir"] == "c2s" and
                 x.get("flag", -1) >= 0 and is_data(x["flag"])), None)
    if data is not None:
        raise CaseFailed("required no data after the refusal, got %s" %
                         show(data), data)


class Receiver:
    """A correct receiver played by the runner for a client under test, with
    PDUs it pretends were lost; it records what the client does."""

    def __init__(self, ctx, window=8, buffer=1000, size=30000, lose=(),
                 ignore_first_eof=False, hold_srej=False):
        self.srv = Server(ctx)
        self.prog, self.src = start_client_against(ctx, self.srv, window,
                                                   buffer, size)
        with open(self.src, "rb") as f:
            self.data = f.read()
        self.total = (len(self.data) + buffer - 1) // buffer
        self.window, self.buffer = window, buffer
        self.lose = set(lose)
        self.ignore_first_eof = ignore_first_eof
        self.first_eof = None
        self.expected = 0
        self.held = {}
        self.stored = b""
        self.srej_at = {}
        self.srej_answer = {}
        self.overrun = None
        self.eof_acked_at = None
        self.exit_before_ack = None
        # With hold_srej, the SREJ for the first gap waits for the client's
        # own reaction to silence (a timeout resend or a probe, taken as
        # lost too), so that an answer to the SREJ can be told from it.
        self.hold_srej = hold_srej
        self.holding = None
        self.holding_since = None
        self.quiet_gap = None
        self.srej_due = None
        self.last_arrival = None

    def run(self, seconds=15.0):
        srv = self.srv
        d, window, buffer, name, addr = srv.take_request(5.0)
        srv.answer(addr)
        deadline = time.monotonic() + seconds
        got_eof = False
        while time.monotonic() < deadline:
            wait = 0.2
            if self.srej_due is not None:
                wait = max(0.0, min(wait, self.srej_due - time.monotonic()))
            got = srv.recv(wait)
            now = time.monotonic()
            reaction = got is not None and got[2] is not None and (
                got[1] <= (self.holding or 0) or not got[3])
            if self.holding is not None and self.srej_due is None and (
                    now - self.holding_since > 3.0 or
                    reaction and now - self.last_arrival >= 0.2):
                # The client's reaction to 0.2 s or more of silence (or none
                # in 3 s): the SREJ half that silence later, when a client
                # can no longer take it for the answer to its reaction (a
                # resend of that very PDU) even on a slow machine.
                gap = now - self.last_arrival
                self.quiet_gap = gap if reaction and gap >= 0.2 else None
                self.srej_due = now + (self.quiet_gap or 0.0) / 2
            if self.srej_due is not None and now >= self.srej_due:
                self.srej_at[self.holding] = now
                srv.send(FLAG_SREJ, self.holding)
                self.holding = self.srej_due = None
            if got is not None:
                self.last_arrival = now
            if got is None:
                if self.first_eof and self.eof_acked_at is None and \
                        self.prog.proc.poll() == 0:
                    self.exit_before_ack = self.first_eof
                    return
                if got_eof and self.prog.proc.poll() is not None:
                    break
                continue
            d, seq, flag, payload, _ = got
            if flag is None:
                continue
            if flag == FLAG_EOF:
                got_eof = True
                if self.ignore_first_eof and self.first_eof is None:
                    self.first_eof = d  # as if it was lost
                    continue
                srv.send(FLAG_EOF_ACK)
                if self.eof_acked_at is None:
                    self.eof_acked_at = time.monotonic()
                continue
            if flag == FLAG_EOF_ACK:
                if self.eof_acked_at is not None:
                    srv.send(FLAG_EOF_ACK)
                    self.prog.wait(3)
                    return
                continue
            if not is_data(flag) or flag == FLAG_FNAME:
                continue
            if seq >= self.expected + self.window and self.overrun is None:
                self.overrun = (d, seq, self.expected)
            if seq in self.lose:
                self.lose.discard(seq)
                continue
            if self.holding is not None and (seq <= self.holding or
                                             not payload):
                continue  # lost again, or a probe left unanswered
            if seq in self.srej_at and seq not in self.srej_answer and payload:
                self.srej_answer[seq] = time.monotonic() - self.srej_at[seq]
            if seq == self.expected:
                self.stored += payload
                self.expected += 1
                while self.expected in self.held:
                    self.stored += self.held.pop(self.expected)
                    self.expected += 1
                srv.send(FLAG_RR, self.expected)
            elif seq > self.expected:
                if seq not in self.held:
                    self.held[seq] = payload
                if self.hold_srej and not self.srej_at and self.holding is None:
                    self.holding = self.expected
                    self.holding_since = time.monotonic()
                elif self.expected not in self.srej_at and self.holding is None:
                    self.srej_at[self.expected] = time.monotonic()
                    srv.send(FLAG_SREJ, self.expected)
            else:
                srv.send(FLAG_RR, self.expected)
        return


@case("client", "data.window",
      "never more than the window outstanding: no PDU numbered at or above "
      "the lowest not yet acknowledged plus the window")
def c_window(ctx):
    r = Receiver(ctx, window=4, buffer=500, size=20000, lose=(3,))
    r.run()
    if r.overrun is not None:
        d, seq, lowest = r.overrun
        raise CaseFailed("required at most 4 PDUs outstanding, got PDU %d "
                         "while PDU %d was the lowest not acknowledged" %
                         (seq, lowest), d)
    if r.stored != r.data:
        raise CaseFailed("required the whole file to arrive, %d of %d bytes "
                         "did" % (len(r.stored), len(r.data)))


@case("client", "data.srej_answered",
      "an SREJ is answered with the missing PDU at once: the SREJ comes "
      "half a silence of 0.2 s or more after the client's reaction to it, "
      "and the PDU must follow within a quarter of that silence (at most "
      "0.5 s), before a timeout resend could")
def c_srej(ctx):
    r = Receiver(ctx, window=8, buffer=1000, size=30000, lose=(2,),
                 hold_srej=True)
    r.run()
    if not r.srej_at:
        raise CaseBroken("no SREJ was sent: the client sent nothing past PDU 2")
    bound = 0.5 if r.quiet_gap is None else min(0.5, r.quiet_gap / 4)
    for seq in sorted(r.srej_at):
        took = r.srej_answer.get(seq)
        if took is None or took > bound:
            srej = next((x for x in r.srv.end.seen if x.get("name") == "SREJ"
                         and x.get("n") == seq), None)
            raise CaseFailed("required PDU %d within %.3f s of SREJ %d (the "
                             "client waited %s before reacting to silence), %s"
                             % (seq, bound, seq, "%.3f s" % r.quiet_gap
                                if r.quiet_gap else "more than 3 s",
                                "it came after %.3f s" % took if took else
                                "it never came"), srej)
    if r.stored != r.data:
        raise CaseFailed("required the whole file to arrive, %d of %d bytes "
                         "did" % (len(r.stored), len(r.data)))


@case("client", "eof.handshake",
      "the EOF comes after the last PDU is acknowledged; the EOF "
      "acknowledgement is answered with one, and the client exits 0")
def c_eof(ctx):
    r = Receiver(ctx, window=8, buffer=1000, size=10000)
    r.run()
    if r.eof_acked_at is None:
        raise CaseFailed("required an EOF (flag 10) once every PDU was "
                         "acknowledged, got none", r.srv.last)
    ours = [x for x in r.srv.end.seen if x["dir"] == "c2s" and
            x.get("flag") == FLAG_EOF_ACK]
    if not ours:
        raise CaseFailed("required an EOF acknowledgement (flag 11) in answer "
                         "to ours, got none", r.srv.last)
    status = r.prog.wait(3)
    if status != 0:
        raise CaseFailed("required exit status 0 after a complete transfer, "
                         "got %s" % ("none (still running)" if status is None
                                     else status))


@case("client", "eof.waits_for_ack",
      "the client does not exit with success on an EOF that no one "
      "acknowledged: it sends the EOF again (the first one lost here)")
def c_eof_wait(ctx):
    r = Receiver(ctx, window=8, buffer=1000, size=10000, ignore_first_eof=True)
    r.run()
    if r.exit_before_ack is not None:
        raise CaseFailed("required the EOF sent again when no acknowledgement "
                         "came, the client exited 0 after one unanswered EOF "
                         "(a false success)", r.exit_before_ack)
    if r.first_eof is None:
        raise CaseFailed("required an EOF once every PDU was acknowledged, "
                         "got none", r.srv.last)
    if r.eof_acked_at is None:
        raise CaseFailed("required the EOF sent again when no acknowledgement "
                         "came, got none within 15 s", r.first_eof)


@case("client", "transfer.no_false_success",
      "no false success on a path that corrupts 30% of the datagrams: an exit "
      "status of 0 only with the file stored intact")
def c_corrupted(ctx):
    ctx.transfer(["--corrupt", "30%"], size=100000, window=8, buffer=1000,
                 allow_failure=True)


@case("client", "handshake.refused_by_server",
      "our server refuses a name in a folder that does not exist: the client "
      "exits with a non-zero status")
def c_server_refuses(ctx):
    ctx.transfer([], size=10000, remote="no/such/folder/f", expect_refusal=True)


GROUPS = ["handshake", "data", "eof", "silence", "transfer", "measure"]


def cases_for(role):
    """The cases of `role`, group by group."""
    mine = [c for c in CASES if c.role == role]
    return sorted(mine, key=lambda c: GROUPS.index(c.group))
