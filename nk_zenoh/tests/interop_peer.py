#!/usr/bin/env python3
"""The Python side of the interop tests (eclipse-zenoh wheel): a client of the router on 127.0.0.1
that the C++ test opens. It reports on standard output, one line per event: the event's name, then
"name=value" fields separated by blanks (values never hold blanks: keys, hex payloads, names; "-" for
none). It prints READY once its declarations are made. The test kills it by its process id when done.

Modes:
  sub ENDPOINT KEY           subscribe; one line per sample: key, payload (hex), priority, congestion control
  queryable ENDPOINT PREFIX  PREFIX/ok replies "py-ok" on the query's key, PREFIX/err replies an error
                             "py-err", PREFIX/never keeps its queries unanswered
  query ENDPOINT PREFIX      queries PREFIX/probe until it is answered, then queries PREFIX/ok with no
                             payload, an empty payload and a payload, and PREFIX/err; one line per reply
                             and one per completed query
"""

import json
import sys
import threading
import time

import zenoh

PRIORITIES = [
    (zenoh.Priority.REAL_TIME, "RealTime"),
    (zenoh.Priority.INTERACTIVE_HIGH, "InteractiveHigh"),
    (zenoh.Priority.INTERACTIVE_LOW, "InteractiveLow"),
    (zenoh.Priority.DATA_HIGH, "DataHigh"),
    (zenoh.Priority.DATA, "Data"),
    (zenoh.Priority.DATA_LOW, "DataLow"),
    (zenoh.Priority.BACKGROUND, "Background"),
]
CONGESTION = [
    (zenoh.CongestionControl.DROP, "Drop"),
    (zenoh.CongestionControl.BLOCK, "Block"),
    (zenoh.CongestionControl.BLOCK_FIRST, "BlockFirst"),
]

_out_lock = threading.Lock()


def emit(event, **fields):
    parts = [event] + ["%s=%s" % (k, "-" if v is None else v) for k, v in fields.items()]
    with _out_lock:
        sys.stdout.write(" ".join(parts) + "\n")
        sys.stdout.flush()


def name_of(value, table):
    for v, n in table:
        if value == v:
            return n
    return str(value)


def open_session(endpoint):
    conf = zenoh.Config.from_json5(
        json.dumps(
            {
                "mode": "client",
                "connect": {"endpoints": [endpoint]},
                "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
            }
        )
    )
    return zenoh.open(conf)


def run_sub(session, key):
    def on_sample(sample):
        emit(
            "sample",
            key=str(sample.key_expr),
            payload=sample.payload.to_bytes().hex(),
            priority=name_of(sample.priority, PRIORITIES),
            congestion_control=name_of(sample.congestion_control, CONGESTION),
        )

    sub = session.declare_subscriber(key, on_sample)
    emit("READY")
    return sub


def run_queryable(session, prefix):
    held = []

    def on_query(query):
        key = str(query.key_expr)
        payload = query.payload
        emit("query", key=key, payload=None if payload is None else payload.to_bytes().hex())
        if key == prefix + "/ok":
            query.reply(query.key_expr, b"py-ok")
            query.drop()
        elif key == prefix + "/err":
            query.reply_err(b"py-err")
            query.drop()
        else:
            held.append(query)  # never answered

    qbl = session.declare_queryable(prefix + "/*", on_query)
    emit("READY")
    return qbl, held


def run_query(session, prefix):
    # A client learns of remote queryables only through its router: probe until one answers.
    deadline = time.monotonic() + 10
    answered = False
    while not answered and time.monotonic() < deadline:
        for reply in session.get(prefix + "/probe", timeout=1.0):
            answered = answered or reply.ok is not None
        if not answered:
            time.sleep(0.05)
    emit("READY", answered=answered)
    cases = [
        ("absent", prefix + "/ok", None),
        ("empty", prefix + "/ok", b""),
        ("bytes", prefix + "/ok", bytes([0, 1, 2, 250])),
        ("error", prefix + "/err", b"x"),
    ]
    for case, key, payload in cases:
        kwargs = {"timeout": 5.0}
        if payload is not None:
            kwargs["payload"] = payload
        for reply in session.get(key, **kwargs):
            if reply.ok is not None:
                emit("reply", case=case, ok=True, key=str(reply.ok.key_expr), payload=reply.ok.payload.to_bytes().hex())
            else:
                emit("reply", case=case, ok=False, payload=reply.err.payload.to_bytes().hex())
        emit("done", case=case)
    return None


def main():
    mode, endpoint, arg = sys.argv[1], sys.argv[2], sys.argv[3]
    session = open_session(endpoint)
    keep = None
    if mode == "sub":
        keep = run_sub(session, arg)
    elif mode == "queryable":
        keep = run_queryable(session, arg)
    elif mode == "query":
        keep = run_query(session, arg)
        emit("FINISHED")
    else:
        emit("error", message="unknown-mode-" + mode)
        sys.exit(2)
    # Serve until the test kills us (or our standard input closes).
    try:
        sys.stdin.read()
    except Exception:
        pass
    while True:
        time.sleep(3600)
    del keep


if __name__ == "__main__":
    main()
