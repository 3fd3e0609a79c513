#!/usr/bin/python3
# A third party on a test's path to the user-space TCP stack: it knows the
# four addresses of a connection (and, where a test says so, its sequence
# numbers) and writes TCP segments with them from a raw socket, built with
# scapy. Started as
#
#   utcp_third_party.py SRC SPORT DST DPORT
#
# it reads one JSON command a line on standard input and answers each with
# one line on standard output once its segments are out:
#
#   {"send": [SEG, ...]}         -> "ok N"
#       SEG: {"flags": "FA", "seq": N, "ack": N, "data": "text",
#             "ts": [TSVAL, TSECR], "mss": N, "win": N}
#   {"sweep": {"flags": "F", "len": 1024, "seq": N, "step": N,
#              "count": N, "ack": N or "random", "seed": N,
#              "until_stopped": false, "pause": 0, "rate": 0}}  -> "ok N"
#       count segments, seq stepping by step modulo 2^32, each ack random
#       (seeded) or fixed; with until_stopped the sweep goes round again
#       until a line "stop" comes; pause: seconds between two segments;
#       rate: at most that many segments a second (0: as fast as it can).
#   {"spray": {"targets": [SEG, ...], "repeat": N,
#              "until_stopped": false, "rate": 0}}  -> "ok N"
#       the segments in turn, repeat rounds (or until a line "stop"
#       comes): one party's segments to many connections of its own.
# A SEG may name other ports than the party's own: "sport": N, "dport": N.
#
# Segments are built once with scapy and, in a sweep, only their sequence
# and acknowledgement numbers change, with the checksum mended in step
# (RFC 1624), so that tens of thousands go out in a second.
import json
import random
import select
import socket
import struct
import sys
import time

from scapy.layers.inet import IP, TCP

# Every segment of the third party carries this TTL, so that a test tells
# them from the kernel's.
THIRD_PARTY_TTL = 99


def build(src, sport, dst, dport, seg):
    sport = seg.get("sport", sport)
    dport = seg.get("dport", dport)
    opts = []
    if "mss" in seg:
        opts.append(("MSS", seg["mss"]))
    if "ts" in seg:
        opts.append(("Timestamp", tuple(seg["ts"])))
    tcp = TCP(sport=sport, dport=dport, flags=seg.get("flags", "A"), seq=seg.get("seq", 0) % 2**32,
              ack=seg.get("ack", 0) % 2**32, window=seg.get("win", 65535), options=opts)
    payload = seg.get("data", "")
    if isinstance(payload, str):
        payload = payload.encode()
    return bytearray(bytes(IP(src=src, dst=dst, ttl=THIRD_PARTY_TTL) / tcp / payload))


def fold(s):
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def patch32(pkt, at, csum_at, value):
    """Writes a 32-bit field and mends the TCP checksum (RFC 1624 eqn. 3)."""
    old = struct.unpack_from("!HH", pkt, at)
    struct.pack_into("!I", pkt, at, value)
    new = struct.unpack_from("!HH", pkt, at)
    c = ~struct.unpack_from("!H", pkt, csum_at)[0] & 0xFFFF
    for o, n in zip(old, new):
        c = fold(c + (~o & 0xFFFF) + n)
    struct.pack_into("!H", pkt, csum_at, ~c & 0xFFFF)


def put(sock, pkt, dst):
    """Sends one segment, waiting out a full device queue (bounded)."""
    for _ in range(1000):
        try:
            sock.sendto(pkt, (dst, 0))
            return
        except OSError:
            time.sleep(0.0002)


def stopped():
    ready, _, _ = select.select([sys.stdin], [], [], 0)
    return bool(ready) and sys.stdin.readline().strip() == "stop"


def sweep(sock, src, sport, dst, dport, plan):
    length = plan.get("len", 0)
    pkt = build(src, sport, dst, dport, {"flags": plan.get("flags", "A"), "data": "x" * length,
                                         "win": plan.get("win", 65535)})
    ihl = (pkt[0] & 15) * 4
    seq, step, count = plan.get("seq", 0), plan.get("step", 1), plan.get("count", 1)
    ack = plan.get("ack", 0)
    rng = random.Random(plan.get("seed", 1))
    rate = plan.get("rate", 0)
    start = time.monotonic()
    sent = 0
    while True:
        for i in range(count):
            patch32(pkt, ihl + 4, ihl + 16, (seq + i * step) % 2**32)
            patch32(pkt, ihl + 8, ihl + 16, rng.getrandbits(32) if ack == "random" else ack % 2**32)
            put(sock, pkt, dst)
            sent += 1
            if rate and sent % 100 == 0:
                time.sleep(max(0.0, start + sent / rate - time.monotonic()))
            if plan.get("pause"):
                time.sleep(plan["pause"])
            if (i % 1000 == 999 or plan.get("pause")) and plan.get("until_stopped") and stopped():
                return sent
        if not plan.get("until_stopped") or stopped():
            return sent


def spray(sock, src, sport, dst, dport, plan):
    pkts = [bytes(build(src, sport, dst, dport, t)) for t in plan.get("targets", [])]
    rate = plan.get("rate", 0)
    start = time.monotonic()
    sent = 0
    rounds = 0
    while pkts:
        for pkt in pkts:
            put(sock, pkt, dst)
            sent += 1
            if rate and sent % 100 == 0:
                time.sleep(max(0.0, start + sent / rate - time.monotonic()))
            if sent % 1000 == 0 and plan.get("until_stopped") and stopped():
                return sent
        rounds += 1
        if plan.get("until_stopped"):
            if stopped():
                return sent
        elif rounds >= plan.get("repeat", 1):
            break
    return sent


def main():
    src, sport, dst, dport = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
    print("ready", flush=True)
    while True:
        line = sys.stdin.readline()
        if not line:
            return
        line = line.strip()
        if not line or line == "stop":
            continue
        cmd = json.loads(line)
        if "send" in cmd:
            for seg in cmd["send"]:
                put(sock, build(src, sport, dst, dport, seg), dst)
            print("ok %d" % len(cmd["send"]), flush=True)
        elif "sweep" in cmd:
            print("ok %d" % sweep(sock, src, sport, dst, dport, cmd["sweep"]), flush=True)
        elif "spray" in cmd:
            print("ok %d" % spray(sock, src, sport, dst, dport, cmd["spray"]), flush=True)


if __name__ == "__main__":
    main()
