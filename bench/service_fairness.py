#!/usr/bin/python3
"""How the service shares itself between devices, measured on the emulated
headset (BUILD/bin/headset-sim, its own Xvfb when DISPLAY is unset): one
device, 127.0.0.2, attacks; the companion, 127.0.0.1, asks.

usage: bench/service_fairness.py BUILD [--seconds S] [--only NAME ...]

Attacks (S seconds each, default 30; the companion asks CheckVRAppState on a
new connection once a second, 5 s time-out):
  silent8      8 silent connections, reopened when dropped
  trickle8     8 connections sending a byte a second, reopened every 10 s
  ask8         8 connections each asking once every 20 s
  slowread8    8 connections pipelining GetPoseImage, reading 8 KiB a second
  silent40     8 silent connections plus 32 more
  rotate40     40 devices (127.0.1.1 to 127.0.1.40) with 4 silent
               connections each, each reopened 50 ms after it was dropped;
               also: the service's "gives way" lines (and log bytes) meanwhile,
               and how often the companion's own connection gave way
Then:
  halfclosed   one device opens 100 connections, each asks for the picture
               100 times (4 KiB receive buffer: far more than the sockets
               hold), shuts its sending side and reads nothing: the service's
               connection threads and its memory (peak VmRSS) meanwhile
  gaveup       silent40 while the companion sends commands with a 1 s
               time-out: commands applied after the companion gave up on them
  flood        50, 150, 300 short connections a second, each with one
               command, while the companion sends one now and then: frames
               (at 60 a second) until the companion's command runs
  noreader     one connection asks for 200 pictures and reads nothing:
               seconds until the service cuts it (at most 60)
Prints one line per measurement. Figures depend on the machine's load.
"""

import argparse
import os
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ATTACKER = "127.0.0.2"
COMPANION = "127.0.0.1"


def call(name, body=b""):
    return struct.pack(">II", 0x80010001, len(name)) + name.encode() + struct.pack(">I", 1) + body + b"\0"


def send_command(ident):
    zeros = b"\0" * 8
    vec = b"\x04\x00\x01" + zeros + b"\x04\x00\x02" + zeros + b"\0"
    return call("SendCommand", b"\x0c\x00\x01\x08\x00\x01" + struct.pack(">i", ident) + b"\x0c\x00\x02" + vec +
                b"\x0c\x00\x03" + vec + b"\0")


CHECK_STATE = call("CheckVRAppState")
GET_POSE = call("GetPoseImage")


def connect(port, source, timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def ask(port, request, deadline_s, reply_bytes=None):
    """One request on a new connection; seconds until a reply began (or the
    whole reply_bytes came), or None."""
    t0 = time.monotonic()
    try:
        s = connect(port, COMPANION, deadline_s)
    except OSError:
        return None
    try:
        s.sendall(request)
        got = b""
        need = reply_bytes or 1
        while len(got) < need:
            left = deadline_s - (time.monotonic() - t0)
            if left <= 0:
                return None
            s.settimeout(left)
            chunk = s.recv(65536)  # as every client of the project reads
            if not chunk:
                return None
            got += chunk
        return time.monotonic() - t0
    except OSError:
        return None
    finally:
        s.close()


class Sim:
    """headset-sim on a port of its own; its stdout lines are kept."""

    def __init__(self, build, seconds):
        self.out = tempfile.mkdtemp(prefix="fairness-")
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        env = dict(os.environ)
        self.xvfb = None
        if not env.get("DISPLAY"):
            r, w = os.pipe()
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp", "-screen", "0",
                                          "1280x1024x24"], pass_fds=(w,), stderr=subprocess.DEVNULL)
            os.close(w)
            env["DISPLAY"] = ":" + os.read(r, 16).decode().strip()
            os.close(r)
        self.proc = subprocess.Popen([os.path.join(build, "bin", "headset-sim"), "--out", self.out, "--port",
                                      str(self.port), "--seconds", str(seconds)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 120
        while ask(self.port, CHECK_STATE, 2.0) is None:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("headset-sim did not start serving")
            time.sleep(0.5)

    def log_size(self):
        total = 0
        for name in ("plugin.log", "plugin.log.1"):
            try:
                total += os.path.getsize(os.path.join(self.out, name))
            except OSError:
                pass
        return total

    def log_count(self, text):
        n = 0
        for name in ("plugin.log.1", "plugin.log"):
            try:
                with open(os.path.join(self.out, name), errors="replace") as f:
                    n += sum(1 for line in f if text in line)
            except OSError:
                pass
        return n

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line.strip()))

    def applied(self, ident):
        """When the command with this id reached the application, or None."""
        key = "command %d" % ident
        with self.lock:
            for at, line in self.lines:
                if line.startswith(key + " ") or line.startswith(key + ":"):
                    return at
        return None

    def close(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
        shutil.rmtree(self.out, ignore_errors=True)


def attacker_threads(kind, port, stop):
    def silent(source=ATTACKER, pause=0.0):
        while not stop.is_set():
            try:
                s = connect(port, source)
            except OSError:
                time.sleep(0.05)
                continue
            s.settimeout(0.5)
            while not stop.is_set():
                try:
                    if not s.recv(65536):
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            s.close()
            if pause:
                time.sleep(pause)

    def trickle():
        request = send_command(5)
        while not stop.is_set():
            try:
                s = connect(port, ATTACKER)
            except OSError:
                time.sleep(0.05)
                continue
            opened = time.monotonic()
            i = 0
            while not stop.is_set() and time.monotonic() - opened < 10:
                try:
                    s.send(request[i % len(request):i % len(request) + 1])
                except OSError:
                    break
                i += 1
                stop.wait(1)
            s.close()

    def asking():
        while not stop.is_set():
            try:
                s = connect(port, ATTACKER, 30)
                while not stop.is_set():
                    s.sendall(CHECK_STATE)
                    if not s.recv(4096):
                        break
                    stop.wait(20)
            except OSError:
                time.sleep(0.05)
                continue
            finally:
                try:
                    s.close()
                except (OSError, UnboundLocalError):
                    pass

    def slowread():
        while not stop.is_set():
            try:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                s.bind((ATTACKER, 0))
                s.settimeout(5)
                s.connect(("127.0.0.1", port))
                s.sendall(GET_POSE * 50)
                while not stop.is_set():
                    if not s.recv(8192):
                        break
                    stop.wait(1)
            except OSError:
                time.sleep(0.05)
            finally:
                s.close()

    def rotating(device):
        return lambda: silent("127.0.1.%d" % device, 0.05)

    plan = {"silent8": [silent] * 8, "trickle8": [trickle] * 8, "ask8": [asking] * 8,
            "slowread8": [slowread] * 8, "silent40": [silent] * 40,
            "rotate40": [rotating(d) for d in range(1, 41) for _ in range(4)]}[kind]
    threads = [threading.Thread(target=f, daemon=True) for f in plan]
    for t in threads:
        t.start()
        time.sleep(0.01 if len(plan) <= 40 else 0.002)
    return threads


def attack(sim, kind, seconds):
    stop = threading.Event()
    threads = attacker_threads(kind, sim.port, stop)
    time.sleep(2)  # the attacker is in place
    log_before = sim.log_size()
    lines_before = sim.log_count("closed: gives way to one from")
    own_before = sim.log_count("connection from %s closed: gives way" % COMPANION)
    latencies = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        latencies.append(ask(sim.port, CHECK_STATE, 5.0))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
    stop.set()
    for t in threads:
        t.join(10)
    answered = [x for x in latencies if x is not None]
    fast = sum(1 for x in answered if x <= 1.0)
    median = "%.3f s" % statistics.median(answered) if answered else "-"
    print("%-10s %d/%d answered within 1 s (%.0f %%), %d answered at all, median of those %s" %
          (kind, fast, len(latencies), 100.0 * fast / len(latencies), len(answered), median), flush=True)
    if kind == "rotate40":
        print("%-10s %d \"gives way\" lines in %d s (the companion's own connection %d times), %.1f MB of log" %
              (kind, sim.log_count("closed: gives way to one from") - lines_before, seconds,
               sim.log_count("connection from %s closed: gives way" % COMPANION) - own_before,
               (sim.log_size() - log_before) / 1e6), flush=True)
    time.sleep(3)


def half_closed(sim):
    def service_threads():
        n = 0
        for task in os.listdir("/proc/%d/task" % sim.proc.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (sim.proc.pid, task)) as f:
                    n += f.read().strip() == "LumoMRC_Conn"
            except OSError:
                pass
        return n

    def rss_mb():
        with open("/proc/%d/status" % sim.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    before = rss_mb()
    peers = []
    most_threads = 0
    peak = before
    # The picture's size, once there is one: a whole reply, read (header 24
    # bytes, then the result's and the buffer's field headers, the length).
    picture = 0
    deadline = time.monotonic() + 20
    while picture == 0 and time.monotonic() < deadline:
        try:
            s = connect(sim.port, COMPANION)
            s.sendall(GET_POSE)
            got = b""
            while len(got) < 34 or len(got) < 34 + struct.unpack(">i", got[30:34])[0]:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += chunk
            s.close()
            picture = struct.unpack(">i", got[30:34])[0]
        except (OSError, struct.error):
            pass
        if picture == 0:
            time.sleep(0.5)
    for _ in range(100):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((ATTACKER, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", sim.port))
            s.sendall(GET_POSE * 100)
            s.shutdown(socket.SHUT_WR)
            peers.append(s)
        except OSError:
            pass
        time.sleep(0.02)
        most_threads = max(most_threads, service_threads())
        peak = max(peak, rss_mb())
    end = time.monotonic() + 3
    while time.monotonic() < end:
        most_threads = max(most_threads, service_threads())
        peak = max(peak, rss_mb())
        time.sleep(0.1)
    answered = ask(sim.port, CHECK_STATE, 5.0)
    for s in peers:
        s.close()
    print("halfclosed %d connections made (a %d-byte picture): at most %d connection threads, VmRSS %.0f MB before, "
          "%.0f MB at most; companion %s" % (len(peers), picture, most_threads, before, peak,
                            "answered in %.3f s" % answered if answered is not None else "not answered"), flush=True)
    time.sleep(3)


def gave_up(sim, seconds):
    stop = threading.Event()
    threads = attacker_threads("silent40", sim.port, stop)
    time.sleep(2)
    given_up = []
    sent = 0
    end = time.monotonic() + seconds
    ident = 900000
    while time.monotonic() < end:
        ident += 1
        if ask(sim.port, send_command(ident), 1.0) is None:
            given_up.append(ident)
        else:
            sent += 1
        time.sleep(0.5)
    stop.set()
    for t in threads:
        t.join(10)
    time.sleep(8)  # what waited anywhere has run by now
    applied = sum(1 for i in given_up if sim.applied(i) is not None)
    print("gaveup     %d commands sent, %d given up after 1 s, %d of those applied all the same" %
          (sent, len(given_up), applied), flush=True)


def flood(sim, seconds):
    for rate in (50, 150, 300):
        stop = threading.Event()
        done = [0]
        lock = threading.Lock()

        def flooder(share):
            period = share / rate
            next_at = time.monotonic()
            while not stop.is_set():
                try:
                    s = connect(sim.port, ATTACKER, 2)
                    s.sendall(send_command(5))
                    if s.recv(64):
                        with lock:
                            done[0] += 1
                    s.close()
                except OSError:
                    pass
                next_at += period
                time.sleep(max(0.0, next_at - time.monotonic()))

        workers = 8
        threads = [threading.Thread(target=flooder, args=(workers,), daemon=True) for _ in range(workers)]
        for t in threads:
            t.start()
        time.sleep(3)  # the queue is full by now
        frames = []
        lost = 0
        ident = 800000 + rate * 100
        end = time.monotonic() + seconds
        started = time.monotonic()
        start_count = done[0]
        while time.monotonic() < end:
            ident += 1
            t0 = time.monotonic()
            if ask(sim.port, send_command(ident), 5.0, reply_bytes=4) is None:
                continue
            at = None
            while at is None and time.monotonic() - t0 < 10:
                time.sleep(0.05)
                at = sim.applied(ident)
            if at is None:
                lost += 1
            else:
                frames.append((at - t0) * 60)
        achieved = (done[0] - start_count) / (time.monotonic() - started)
        stop.set()
        for t in threads:
            t.join(10)
        median = "%.0f" % statistics.median(frames) if frames else "-"
        worst = "%.0f" % max(frames) if frames else "-"
        print("flood %3d/s (%.0f commands/s answered): the other device's command ran after a median of %s frames "
              "(worst %s) in %d of %d tries, lost in %d" % (rate, achieved, median, worst, len(frames),
                                                           len(frames) + lost, lost), flush=True)
        time.sleep(5)


def no_reader(sim):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.bind((ATTACKER, 0))
    s.connect(("127.0.0.1", sim.port))
    s.sendall(GET_POSE * 200)
    t0 = time.monotonic()
    poller = select.poll()
    poller.register(s, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
    cut = None
    while time.monotonic() - t0 < 60:
        if poller.poll(200):
            cut = time.monotonic() - t0
            break
    s.close()
    print("noreader   " + ("cut after %.1f s" % cut if cut is not None else "not cut within 60 s"), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args()
    names = ["silent8", "trickle8", "ask8", "slowread8", "silent40", "rotate40", "gaveup", "flood", "noreader",
             "halfclosed"]
    chosen = args.only or names
    sim = Sim(args.build, 0)
    try:
        for name in chosen:
            if name in ("silent8", "trickle8", "ask8", "slowread8", "silent40", "rotate40"):
                attack(sim, name, args.seconds)
            elif name == "halfclosed":
                half_closed(sim)
            elif name == "gaveup":
                gave_up(sim, args.seconds)
            elif name == "flood":
                flood(sim, max(10, args.seconds // 2))
            elif name == "noreader":
                no_reader(sim)
            else:
                raise SystemExit("unknown measurement " + name)
    finally:
        sim.close()


if __name__ == "__main__":
    main()
