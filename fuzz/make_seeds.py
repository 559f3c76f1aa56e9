#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target: make_seeds.py <corpus dir>.

Each seed is a small input in the target's own layout (described at the top
of fuzz/<target>_fuzz.cc), chosen to reach one situation worth starting
from: the worked examples of the receiver, names that try to climb out,
environment values of every kind, datagrams at the size boundaries.
"""

import os
import struct
import sys


def u16(v):
    return struct.pack(">H", v)


def u32(v):
    return struct.pack(">I", v)


def in_cksum(data):
    """The Internet checksum as the project computes it: 16-bit words in
    memory order (little-endian here), returned as the two bytes to store."""
    if len(data) % 2:
        data += b"\0"
    total = 0
    for i in range(0, len(data), 2):
        total += data[i] | (data[i + 1] << 8)
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return struct.pack("<H", ~total & 0xFFFF)


def pdu(seq, flag, payload=b""):
    head = u32(seq) + b"\0\0" + bytes([flag])
    whole = head + payload
    return whole[:4] + in_cksum(whole) + whole[6:]


# ---------------------------------------------------------------- fnamereq
FIX = 0x03  # mode: make the checksum right and the flag 8


def request(name, window=10, buf=1000, mode=FIX):
    return bytes([mode]) + pdu(0, 8, u32(window) + u16(buf) + name)


def fnamereq_seeds():
    return {
        "plain": request(b"hello.txt"),
        "plain_zero_ended": request(b"hello.txt\0"),
        "checksum_already_right": request(b"right.bin", mode=0),
        "bad_checksum": bytes([0]) + b"\0\0\0\0\x12\x34\x08" + u32(1) + u16(1) + b"x",
        "subfolder": request(b"sub/deeper/file"),
        "through_inner_link": request(b"in/file"),
        "through_dangling_link": request(b"dangling"),
        "link_out": request(b"out/escape"),
        "relative_link_out": request(b"rel_out/escape"),
        "link_up": request(b"up/outside/escape"),
        "link_climbing_deep": request(b"sub/deeper/climb/escape"),
        "dot_dot": request(b"../outside/escape"),
        "absolute": request(b"/tmp/escape"),
        "name_100": request(b"n" * 100),
        "name_100_zero_ended": request(b"n" * 100 + b"\0"),
        "name_101": request(b"n" * 101),
        "no_name": request(b""),
        "window_0": request(b"w0", window=0),
        "buffer_too_big": request(b"big", window=70000, buf=1400),
        "largest_small_buffer": request(b"edge", window=64, buf=1000),
        "short_datagram": bytes([0]) + b"\xff\xff\x00",
        "oversize_datagram": request(b"long" + b"z" * 1450),
    }


# ---------------------------------------------------------------- receiver
AT_EXPECTED, FAR_AHEAD, DUPLICATE, CORRUPT, SHORT, OVERSIZE, EOF, HIGH_SEQ, ANY_SEQ = (
    5, 6, 7, 8, 9, 10, 11, 12, 13)


def near(delta):
    """A data PDU at expected + delta (delta -1 .. window + 2)."""
    return bytes([0, delta + 1])


def receiver(window, max_payload, slack, ops):
    return bytes([0, window - 1]) + u16(max_payload) + bytes([slack]) + b"".join(ops)


def eof(seq=0):
    return bytes([EOF, 0]) + u32(seq)


def at_expected(flag_index=0):
    return bytes([AT_EXPECTED | (flag_index << 4)])


def receiver_seeds():
    e = at_expected()
    return {
        "in_order": receiver(4, 100, 2, [e] * 10 + [eof()]),
        # PDU 2 lost once: 0 1 3 4 5, then 2, then 2 again.
        "one_lost": receiver(4, 100, 2, [e, e, near(1), near(2), near(3), e,
                                         bytes([DUPLICATE, 5]), eof()]),
        # PDUs 2 and 4 lost: 0 1 3 5, then 2, then 4.
        "two_gaps": receiver(4, 100, 2, [e, e, near(1), near(3), e, e, eof()]),
        "far_ahead": receiver(4, 50, 2, [e, bytes([FAR_AHEAD]) + u16(100)] + [e] * 6 +
                              [eof()]),
        "noise": receiver(8, 300, 2, [
            e,
            bytes([CORRUPT, 1]) + u16(9) + b"\x40",
            bytes([SHORT | 0x10, 4]) + b"\x01\x02\x03\x04",
            bytes([SHORT, 0]),
            bytes([OVERSIZE, 0]) + u16(2000) + b"\x01",
            bytes([HIGH_SEQ]) + u32(0x80000000),
            bytes([HIGH_SEQ]) + u32(0xFFFFFFFF),
            bytes([ANY_SEQ]) + u32(5),
            e, eof(0x7FFFFFFF)]),
        "payload_over_slot": receiver(4, 1400, 0, [near(2), near(1), e, e, e, e, eof()]),
        "every_flag": receiver(4, 20, 2, [at_expected(i) for i in range(16)] +
                               [near(2), at_expected(3), eof()]),
        "eof_with_gap_open": receiver(6, 10, 2, [e, near(3), near(4), eof(1)]),
        "window_1": receiver(1, 10, 2, [near(1), near(2), e, e, near(1), e, e, eof()]),
    }


# ---------------------------------------------------------------- buffer
def buffer_ops(slots, slot_bytes, ops):
    return bytes([1, slots, slot_bytes]) + b"".join(ops)


def start_at(seq):
    return bytes([4, 1]) + u32(seq)


def put_at(seq, length, slot_bytes, fill=0x41):
    """buffer_put at an absolute position; length -1 is a gap marker."""
    return bytes([5, 0]) + u32(seq) + bytes([(length + 1) % (slot_bytes + 4), fill])


def put_near(delta, length, slot_bytes, fill=0x61):
    """buffer_put at head + delta (delta -3 .. 3 * slots + 3)."""
    return bytes([5, 1, delta + 3, (length + 1) % (slot_bytes + 4), fill])


DEQUEUE, PEEK_HEAD, WINDOW, SLIDE = bytes([1]), bytes([3, 0x0c]), bytes([7]), bytes([8, 1])


def buffer_seeds():
    return {
        # Four slots restarted at 10; 5 bytes at 12; then taken out in turn.
        "gaps_then_payload": buffer_ops(4, 8, [start_at(10), put_at(12, 5, 8), PEEK_HEAD,
                                               DEQUEUE, DEQUEUE, DEQUEUE, DEQUEUE]),
        # The same, then a position five past the tail.
        "far_ahead": buffer_ops(4, 8, [start_at(10), put_at(12, 5, 8), put_at(17, 3, 8),
                                       WINDOW, DEQUEUE]),
        "replace_and_ignore": buffer_ops(4, 8, [start_at(3), put_near(2, 4, 8),
                                                put_near(0, 6, 8), put_near(-2, 2, 8),
                                                put_near(1, 9, 8), DEQUEUE]),
        "no_slots": buffer_ops(0, 8, [put_near(0, 3, 8), bytes([0, 3, 1]), DEQUEUE,
                                      PEEK_HEAD, WINDOW]),
        "enqueue_and_slide": buffer_ops(3, 2, [bytes([0, 3, 1]), bytes([0, 0, 1]),
                                               bytes([0, 4, 1]), bytes([0, 2, 1]), SLIDE,
                                               bytes([9, 2]), bytes([2, 1]), WINDOW]),
    }


# ---------------------------------------------------------------- env
def env(present, parser_text, values):
    lines = [parser_text] + values + [b""] * (7 - len(values))
    return bytes([present]) + b"\n".join(lines)


def env_seeds():
    return {
        "nothing_set": env(0, b"1,2,3", []),
        "typical": env(0x7F, b"3,,5", [b"yes", b"54321", b"1", b"42", b"0.25", b"3,,5", b""]),
        "drop_list_with_word": env(0x60, b"3,a,5", [b"", b"", b"", b"", b"", b"3,a,5", b"7"]),
        "unreadable_numbers": env(0x1E, b",,", [b"", b"port", b"abc", b"", b"nan"]),
        "drop_negative": env(0x20, b"-1", [b"", b"", b"", b"", b"", b"-1"]),
        "above_32_bits": env(0x60, b"4294967299,-5,12ms",
                             [b"", b"", b"", b"", b"", b"4294967299", b"4294967299,2"]),
        "debug_minus_one": env(0x3C, b" 7, 8", [b"", b"", b"-1", b"9", b"1e-3", b"0"]),
        "long_list": env(0x20, b",".join(b"%d" % i for i in range(200)),
                         [b"", b"", b"", b"", b"", b",".join(b"%d" % i for i in range(200))]),
        "huge_numbers": env(0x1E, b"99999999999999999999999",
                            [b"", b"99999999999999999999", b"2147483648", b"-9223372036854775809",
                             b"1e40"]),
    }


# ---------------------------------------------------------------- engine
def engine(setup, rate, seed, lists, ops):
    return bytes([setup, rate]) + u16(seed) + b"".join(lists) + b"".join(ops)


BOUNDARIES = [1, 2, 6, 7, 8, 11, 1407, 1408, 65535, 65536, 65537, 70000]


def size_arg(size_class, n):
    """How a size of n is written in a size class (0: up to 16, 1: up to
    1500, 2: up to 70000, 3: one of BOUNDARIES)."""
    if size_class == 3:
        return bytes([BOUNDARIES.index(n)])
    return [lambda v: bytes([v]), u16, u32][size_class](n - 1)


def content(n, data=b""):
    """The fill byte and the content bytes the target takes (at most 64)."""
    take = min(n, 64)
    return b"\x30" + (data + bytes(range(take)))[:take]


def send(kind, size_class, n, mode=0, as_pdu=True, short_by=0, data=b""):
    op = kind | (size_class << 2) | (mode << 4) | (0x40 if as_pdu else 0)
    return bytes([op]) + size_arg(size_class, n) + bytes([short_by]) + content(n, data)


def receive(kind, cap_class, cap, dgram_class, n, mode=0, as_pdu=True, no_source=False,
            cap_zero=False):
    op = kind | (cap_class << 2) | (mode << 4) | (0x40 if as_pdu else 0)
    op |= 0x80 if no_source else 0
    shape = dgram_class | (4 if cap_zero else 0)
    return (bytes([op]) + size_arg(cap_class, cap) + bytes([shape]) +
            size_arg(dgram_class, n) + content(n))


def engine_seeds():
    rr = pdu(1, 5, u32(3))
    return {
        "one_rr": engine(0x01, 0, 10, [], [send(0, 3, 11, data=rr)]),
        "every_size": engine(0x01 | 0x08 | 0x10, 128, 10, [],
                             [send(i % 2, 3, n) for i, n in enumerate(BOUNDARIES)]),
        "listed_drop_and_flip": engine(0x07, 0, 11, [bytes([2, 1, 3]), bytes([1, 2])],
                                       [send(0, 0, 10) for _ in range(4)]),
        "always_fault": engine(0x18, 255, 12, [], [send(0, 1, 1400) for _ in range(3)]),
        "only_drops": engine(0x28, 255, 13, [], [send(1, 2, 65537), send(0, 0, 5)]),
        "short_and_failed_sends": engine(0x01, 0, 14, [], [
            send(0, 1, 100, mode=1, short_by=3), send(1, 1, 100, mode=2),
            send(0, 0, 3, mode=3)]),
        "receives": engine(0x01, 0, 15, [], [
            receive(2, 3, 1407, 3, 1408),
            receive(2, 3, 1407, 3, 70000, mode=1),
            receive(3, 0, 6, 0, 2),
            receive(2, 0, 4, 0, 8, no_source=True, cap_zero=True),
            receive(3, 1, 50, 1, 20, mode=2),
            receive(2, 1, 50, 1, 20, mode=3)]),
        "traced": engine(0x01 | 0x18 | 0x80, 128, 16, [], [
            send(0, 3, 7), send(1, 3, 6, as_pdu=False), send(0, 3, 11, data=rr),
            receive(2, 3, 11, 3, 11), receive(3, 3, 2, 3, 7)]),
    }


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    groups = {
        "fnamereq": fnamereq_seeds(),
        "receiver": dict(receiver_seeds(), **{"buffer_" + k: v for k, v in buffer_seeds().items()}),
        "env": env_seeds(),
        "engine": engine_seeds(),
    }
    for target, seeds in groups.items():
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
