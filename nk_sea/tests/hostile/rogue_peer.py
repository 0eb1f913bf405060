#!/usr/bin/env python3
"""A rogue Zenoh peer (eclipse-zenoh wheel) that throws random and damaged bytes at every key a ship
serves or listens on, to check that each is refused and that nothing it sends is stored.

    rogue_peer.py ENDPOINT DOMAIN SHIPS SAMPLES HONEST_IDS ROGUE_ID SEED PASSES

  ENDPOINT    the router to connect to as a client (tcp/127.0.0.1:7447)
  DOMAIN      the domain id of the keys
  SHIPS       the ship names, comma-separated (as they appear in keys)
  SAMPLES     a directory holding real archives from the honest path: payload.bin (a data payload of
              a 4 x 3 matrix of 64-bit floats), torpedo.bin and rat_action.bin (packets)
  HONEST_IDS  comma-separated data ids the honest ships exchange under
  ROGUE_ID    a data id no honest ship uses
  SEED        seed of the generator: the same seed sends the same bytes
  PASSES      how many times every case is sent to every ship

Every case is sent to every ship. A case is one of:
  query  a get with the bytes as payload on nerok/D/data/SHIP: a data query
  put    a put of the bytes on nerok/D/data/SHIP: a best-effort data payload
  coord  a put of the bytes on nerok/D/coord/clients/SHIP: a packet from the coordinator
  ping   a get with the bytes as payload on nerok/D/heartbeat/SHIP
and expects one of:
  refuse  the ship must refuse it (error reply for a query; the ship's log shows the rest). Damage
          that cannot leave a well-formed value keeps an honest data id, so a wrongly accepted case
          would also land in an honest catch.
  any     the bytes may happen to be well formed (random bytes, flipped bits): the data id is the
          rogue's own, so whatever is accepted stays apart from the honest exchange
  ack     a ping: answered with the one byte 0x00
Every coordinator packet is damaged so that it cannot decode (random bytes get a kind tag beyond the
last kind): a well-formed one would be obeyed, since nothing tells a peer's packet from the
coordinator's.

Output, one line per event, "name=value" fields:
  READY                              the ships' keys answer; sending starts
  bad ship= kind= case= why=         a case whose outcome broke its expectation
  count ship= kind= expect= n=       cases sent, by ship, kind and expectation
  accepted ship= case=               an "any" data query the ship acknowledged
  FINISHED bad=N                     all sent; the process ends
"""

import os
import random
import struct
import sys
import time

import zenoh

ROOT_PACKET = 144  # archived Packet root, at the end of a packet buffer
ROOT_ARRAY = 16  # archived NetArray root, at the end of the data part
HEADER = 69  # data payload header: id (big-endian), element type, 64-byte name
SIZES = [0, 1, 7, 80, 4096, 1 << 20]


def put_u32(buf, at, value):
    struct.pack_into("<I", buf, at, value & 0xFFFFFFFF)


def get_i32(buf, at):
    return struct.unpack_from("<i", buf, at)[0]


def with_id(payload, data_id):
    out = bytearray(payload)
    if len(out) >= 4:
        struct.pack_into(">I", out, 0, data_id)
    return bytes(out)


def flip_bits(rng, data, count, start):
    out = bytearray(data)
    for _ in range(count):
        at = rng.randrange(start, len(out))
        out[at] ^= 1 << rng.randrange(8)
    return bytes(out)


def data_cases(rng, payload, honest_ids, rogue_id):
    """(name, bytes, expect) for the data key: damaged copies of a real payload and random bytes."""
    cases = []
    honest = [with_id(payload, i) for i in honest_ids]

    def refuse(name, make):
        # One copy per honest id: were it accepted, it would reach that id's catch.
        for data_id, base in zip(honest_ids, honest):
            cases.append(("%s@%d" % (name, data_id), make(bytearray(base)), "refuse"))

    def root(buf):
        return len(buf) - ROOT_ARRAY

    def edit(fn):
        def make(buf):
            fn(buf)
            return bytes(buf)

        return make

    cases.append(("absent", None, "refuse"))  # a query without payload; never put
    refuse("empty", lambda b: b"")
    refuse("one_byte", lambda b: bytes(b[:1]))
    refuse("header_cut", lambda b: bytes(b[: HEADER - 1]))
    refuse("header_only", lambda b: bytes(b[:HEADER]))
    refuse("data_shorter_than_root", lambda b: bytes(b[: HEADER + ROOT_ARRAY - 1]))
    for cut in (1, 2, 3):  # the root lands off its 4-byte alignment
        refuse("tail_cut_%d" % cut, lambda b, cut=cut: bytes(b[:-cut]))
    refuse("count_huge", edit(lambda b: put_u32(b, root(b) + 8, 0xFFFFFFFF)))
    refuse("count_plus_one", edit(lambda b: put_u32(b, root(b) + 8, struct.unpack_from("<I", b, root(b) + 8)[0] + 1)))
    refuse("offset_forward", edit(lambda b: put_u32(b, root(b) + 4, 4)))
    refuse("offset_before_start", edit(lambda b: put_u32(b, root(b) + 4, 0x80000000)))
    refuse("offset_misaligned", edit(lambda b: put_u32(b, root(b) + 4, get_i32(b, root(b) + 4) - 1)))
    for code in (0, 5, 255):
        refuse("element_type_%d" % code, edit(lambda b, code=code: b.__setitem__(4, code)))
    # Dimensions that do not describe the element list: 3 x 5 for 12 elements, and 65536 x 65536,
    # whose product is 0 in 32 bits.
    refuse("rows_cols_mismatch", edit(lambda b: (put_u32(b, root(b), 5), put_u32(b, root(b) + 12, 3))))
    # A name that would start a line of its own in the ship's log, were it written raw.
    forged = b"x\nFORGED-LINE\r\x1b[2J"
    refuse("name_forges_line", edit(lambda b: (b.__setitem__(slice(5, 5 + len(forged)), forged), put_u32(b, root(b) + 8, 0xFFFFFFFF))))
    refuse("rows_cols_overflow", edit(lambda b: (put_u32(b, root(b), 0x10000), put_u32(b, root(b) + 12, 0x10000))))

    own = with_id(payload, rogue_id)
    cases.append(("replayed", own, "any"))
    for code, name in ((1, "u8"), (2, "i32"), (3, "f32")):  # a 64-bit float archive labelled otherwise
        b = bytearray(own)
        b[4] = code
        cases.append(("labelled_%s" % name, bytes(b), "any"))
    for flips in (1, 8, 64):
        for i in range(4):
            cases.append(("flip_%d_%d" % (flips, i), flip_bits(rng, own, flips, HEADER), "any"))
    for size in SIZES:
        cases.append(("random_%d" % size, with_id(rng.randbytes(size), rogue_id), "any" if size >= HEADER else "refuse"))
    return cases


def coord_cases(rng, torpedo, rat_action):
    """(name, bytes) for the coordinator-to-ship key; each is certain not to be a valid packet."""
    cases = []
    for size in SIZES:
        b = bytearray(rng.randbytes(size))
        if size >= ROOT_PACKET:
            b[size - ROOT_PACKET + 32] = rng.randrange(26, 256)  # a kind tag beyond the last kind
        cases.append(("random_%d" % size, bytes(b)))

    def damaged(name, base, fn):
        b = bytearray(base)
        r = len(b) - ROOT_PACKET
        out = fn(b, r)
        cases.append((name, bytes(b) if out is None else out))

    for name, base in (("torpedo", torpedo), ("rat_action", rat_action)):
        damaged(name + "_empty", base, lambda b, r: b"")
        damaged(name + "_cut_to_143", base, lambda b, r: bytes(b[-(ROOT_PACKET - 1) :]))
        damaged(name + "_tag_26", base, lambda b, r: b.__setitem__(r + 32, 26))
        damaged(name + "_tag_255", base, lambda b, r: b.__setitem__(r + 32, 255))
    # Torpedo: list of ship names at kind + 4 (offset, count).
    damaged("torpedo_count_huge", torpedo, lambda b, r: put_u32(b, r + 40, 0xFFFFFFFF))
    damaged("torpedo_offset_forward", torpedo, lambda b, r: put_u32(b, r + 36, 8))
    damaged("torpedo_offset_before_start", torpedo, lambda b, r: put_u32(b, r + 36, 0x80000000))
    damaged("torpedo_first_byte_cut", torpedo, lambda b, r: bytes(b[1:]))  # the list lands off its alignment
    # RatAction: variable text at kind + 4, Action at kind + 16 (tag first), locked at kind + 96.
    damaged("rat_action_locked_2", rat_action, lambda b, r: b.__setitem__(r + 128, 2))
    damaged("rat_action_action_tag_9", rat_action, lambda b, r: b.__setitem__(r + 48, 9))
    damaged("rat_action_text_length_5", rat_action, lambda b, r: put_u32(b, r + 36, 0x85))

    def bad_utf8(b, r):
        at = r + 36 + 4 + get_i32(b, r + 40)  # the out-of-line variable name's bytes
        b[at] = 0xC3
        b[at + 1] = 0x28

    damaged("rat_action_text_not_utf8", rat_action, bad_utf8)
    return cases


class Rogue:
    def __init__(self, session):
        self.session = session
        self.bad = 0
        self.counts = {}

    def count(self, ship, kind, expect):
        key = (ship, kind, expect)
        self.counts[key] = self.counts.get(key, 0) + 1

    def report_bad(self, ship, kind, case, why):
        self.bad += 1
        emit("bad", ship=ship, kind=kind, case=case, why=why)

    def get(self, key, payload):
        """The replies of one get: a list of (ok, bytes)."""
        out = []
        for reply in self.session.get(key, payload=payload, timeout=20.0):
            if reply.ok is not None:
                out.append((True, reply.ok.payload.to_bytes()))
            else:
                out.append((False, reply.err.payload.to_bytes()))
        return out

    def query(self, ship, key, case, payload, expect):
        self.count(ship, "query", expect)
        replies = self.get(key, payload)
        if len(replies) != 1:
            self.report_bad(ship, "query", case, "replies-%d" % len(replies))
        elif expect == "refuse" and replies[0][0]:
            self.report_bad(ship, "query", case, "acknowledged")
        elif not replies[0][0] and not replies[0][1]:
            self.report_bad(ship, "query", case, "error-reply-without-reason")
        elif replies[0][0]:
            if replies[0][1] != b"\x00":
                self.report_bad(ship, "query", case, "ack-not-0x00")
            emit("accepted", ship=ship, case=case)

    def ping(self, ship, key, case, payload):
        self.count(ship, "ping", "ack")
        replies = self.get(key, payload)
        if replies != [(True, b"\x00")]:
            self.report_bad(ship, "ping", case, "replies-%d" % len(replies))

    def put(self, ship, kind, key, payload, expect):
        self.count(ship, kind, expect)
        self.session.put(key, payload, congestion_control=zenoh.CongestionControl.BLOCK)


def emit(event, **fields):
    parts = [event] + ["%s=%s" % (k, v) for k, v in fields.items()]
    sys.stdout.write(" ".join(parts) + "\n")
    sys.stdout.flush()


def open_session(endpoint):
    conf = zenoh.Config()
    conf.insert_json5("mode", '"client"')
    conf.insert_json5("connect/endpoints", '["%s"]' % endpoint)
    conf.insert_json5("scouting/multicast/enabled", "false")
    return zenoh.open(conf)


def wait_for_pings(rogue, domain, ships):
    # A client learns of the ships' queryables through its router: ask until each answers.
    deadline = time.monotonic() + 20
    waiting = set(ships)
    while waiting and time.monotonic() < deadline:
        for ship in sorted(waiting):
            if any(ok for ok, _ in rogue.get("nerok/%s/heartbeat/%s" % (domain, ship), None)):
                waiting.discard(ship)
        time.sleep(0.05)
    return not waiting


def main():
    endpoint, domain, ships, samples, honest_ids, rogue_id, seed, passes = sys.argv[1:9]
    ships = ships.split(",")
    honest_ids = [int(i) for i in honest_ids.split(",")]
    rng = random.Random(int(seed))

    def sample(name):
        with open(os.path.join(samples, name), "rb") as f:
            return f.read()

    data = data_cases(rng, sample("payload.bin"), honest_ids, int(rogue_id))
    coord = coord_cases(rng, sample("torpedo.bin"), sample("rat_action.bin"))
    pings = [("none", None)] + [("random_%d" % s, rng.randbytes(s)) for s in SIZES]

    rogue = Rogue(open_session(endpoint))
    if not wait_for_pings(rogue, domain, ships):
        emit("FINISHED", bad="ships-unreachable")
        sys.exit(1)
    emit("READY")
    for ship in [s for _ in range(int(passes)) for s in ships]:
        data_key = "nerok/%s/data/%s" % (domain, ship)
        for case, payload, expect in data:
            rogue.query(ship, data_key, case, payload, expect)
            if payload is not None:
                rogue.put(ship, "put", data_key, payload, expect)
        coord_key = "nerok/%s/coord/clients/%s" % (domain, ship)
        for case, payload in coord:
            rogue.put(ship, "coord", coord_key, payload, "refuse")
        for case, payload in pings:
            rogue.ping(ship, "nerok/%s/heartbeat/%s" % (domain, ship), case, payload)
    # One ping more to each ship: answered, it shows the ship still serves after all the rest.
    for ship in ships:
        rogue.ping(ship, "nerok/%s/heartbeat/%s" % (domain, ship), "last", None)
    for (ship, kind, expect), n in sorted(rogue.counts.items()):
        emit("count", ship=ship, kind=kind, expect=expect, n=n)
    emit("FINISHED", bad=rogue.bad)


if __name__ == "__main__":
    main()
