#!/usr/bin/env python3
"""Sends absolute yaw changes to POST /api/v1/view/yaw at a fixed rate on one keep-alive
connection, for the load benchmark (bench/api_load.sh).

    python3 bench/api_load_yaw.py PORT SECONDS [RATE]

Each value is a multiple of 0.25 inside [-180, 180), exact in 32 bits and left as it is by the
status record's reduction, and differs from the one before, so the final status yaw tells
whether the last command was applied. Prints one JSON object: commands sent, 204 answers,
other answers, connection failures, the last value sent, the achieved rate and the answer
latencies in milliseconds.
"""
import http.client
import json
import sys
import time


def value(i):
    # 37 and 1440 share no factor: consecutive values always differ.
    return ((i * 37) % 1440) / 4.0 - 180.0


def main():
    port = int(sys.argv[1])
    seconds = float(sys.argv[2])
    rate = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    headers = {"Content-Type": "application/json", "Host": "127.0.0.1"}
    sent = ok = other = failures = 0
    last = None
    latencies = []
    statuses = {}
    start = time.monotonic()
    count = int(seconds * rate)
    for i in range(count):
        # Paced by an absolute schedule so a slow answer does not lower the rate.
        due = start + i / rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        v = value(i)
        body = json.dumps({"degrees": v})
        t0 = time.monotonic()
        try:
            conn.request("POST", "/api/v1/view/yaw", body=body, headers=headers)
            res = conn.getresponse()
            res.read()
        except (OSError, http.client.HTTPException):
            failures += 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            continue
        latencies.append((time.monotonic() - t0) * 1000.0)
        sent += 1
        statuses[res.status] = statuses.get(res.status, 0) + 1
        if res.status == 204:
            ok += 1
            last = v
        else:
            other += 1
    elapsed = time.monotonic() - start
    conn.close()
    latencies.sort()

    def pct(p):
        if not latencies:
            return None
        return round(latencies[min(len(latencies) - 1, int(p / 100.0 * len(latencies)))], 3)

    print(json.dumps({
        "sent": sent,
        "ok_204": ok,
        "other_status": other,
        "statuses": statuses,
        "connection_failures": failures,
        "last_value": last,
        "rate_per_s": round(sent / elapsed, 2) if elapsed > 0 else 0,
        "latency_ms": {"p50": pct(50), "p99": pct(99), "max": round(latencies[-1], 3) if latencies else None},
    }))


if __name__ == "__main__":
    main()
