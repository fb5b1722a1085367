#!/usr/bin/python3
"""What one client can do to the studio: how much a chunked body grows it,
and how many normal requests are answered while slow clients hold
connections.

usage: measure-studio-abuse.py [--companion build/bin/mrc-companion] [--mib 400]
                               [--slow 20] [--requests 20]

Starts `mrc-companion --port 1 studio --listen 127.0.0.1:0` (no headset
needed), then
1. sends one chunked POST /api/send of MIB MiB as fast as the studio takes it
   and prints how much the studio's peak resident memory (VmHWM) grew;
2. keeps SLOW connections that send a header byte a second (each reconnects
   when dropped), and after 2 s asks GET /api/profile REQUESTS times, one
   after another, each with a 1 s limit; prints how many were answered
   within 1 s, how many within 10 s (asked again with that limit), and how
   many times a slow client was dropped.
"""

import argparse
import re
import select
import socket
import subprocess
import sys
import threading
import time


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def get(port, timeout):
    """True when GET /api/profile is answered (any status) within timeout."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(b"GET /api/profile HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
            return s.recv(12).startswith(b"HTTP/1.1")
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--companion", default="build/bin/mrc-companion")
    ap.add_argument("--mib", type=int, default=400)
    ap.add_argument("--slow", type=int, default=20)
    ap.add_argument("--requests", type=int, default=20)
    args = ap.parse_args()

    studio = subprocess.Popen([args.companion, "--port", "1", "studio", "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = studio.stdout.readline()
        match = re.search(r"open http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            sys.exit("the studio did not start: " + line)
        port = int(match.group(1))
        get(port, 5)

        before = vm_hwm_kib(studio.pid)
        chunk = b"100000\r\n" + b"a" * 0x100000 + b"\r\n"
        sent = 0
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.settimeout(30)
            own = "127.0.0.1:%d" % port
            s.sendall(("POST /api/send HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nContent-Type: application/json"
                       "\r\nTransfer-Encoding: chunked\r\n\r\n" % (own, own)).encode())
            try:
                for _ in range(args.mib):
                    s.sendall(chunk)
                    sent += 1
            except OSError:
                pass
        time.sleep(0.5)
        grown = vm_hwm_kib(studio.pid) - before
        print("chunked body: sent %d of %d MiB before the studio closed; peak memory grew by %.1f MiB"
              % (sent, args.mib, grown / 1024.0))

        stop = threading.Event()
        dropped = [0]
        lock = threading.Lock()

        def slow_client():
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                        s.sendall(b"GET /api/profile HTTP/1.1\r\nX-Slow: ")
                        watch = select.poll()
                        watch.register(s, select.POLLRDHUP)
                        while not stop.wait(1.0):
                            if watch.poll(0):
                                raise OSError("closed by the studio")
                            s.sendall(b"a")
                except OSError:
                    pass
                if not stop.is_set():
                    with lock:
                        dropped[0] += 1
                    time.sleep(0.05)

        threads = [threading.Thread(target=slow_client, daemon=True) for _ in range(args.slow)]
        for t in threads:
            t.start()
        time.sleep(2)
        started = time.monotonic()
        quick = sum(get(port, 1) for _ in range(args.requests))
        patient = sum(get(port, 10) for _ in range(args.requests))
        # Long enough for the studio to have dropped some (and the clients to see it).
        time.sleep(max(0.0, 12 - (time.monotonic() - started)))
        stop.set()
        for t in threads:
            t.join(timeout=5)
        print("with %d slow clients: %d of %d requests answered within 1 s, %d of %d within 10 s; "
              "slow clients dropped %d times" % (args.slow, quick, args.requests, patient, args.requests, dropped[0]))
    finally:
        studio.terminate()
        studio.wait()


if __name__ == "__main__":
    main()
