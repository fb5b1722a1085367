#!/usr/bin/python3
"""An independent MrcService peer: Debian's python3-thrift with stubs generated
from the same definition. It plays the companion device against the library's
server, or a hostile server against the library's test client.

usage: mrc_peer.py --gen-py DIR --port P [--host H] [--source ADDR] [--small-receive-buffer] ACTION...

--source connects from that local address (another device: 127.0.0.2 and on).

Client actions run in order on one connection; each prints one line:
  state                     CheckVRAppState          -> "state <value>"
  pose:FILE                 GetPoseImage, buffer to FILE
                                                     -> "pose length=<n> w=<w> h=<h> size=<bytes>"
  calibration               GetCalibration           -> "calibration position=(<x>, <y>, <z>) rotation=(<x>, <y>, <z>, <w>)
                                                         offset=(<x>, <y>, <z>) fov=<f> pitch=<p> yaw=<y>
                                                         size=<w>x<h> shift=(<x>, <y>)" (one line; shift=none
                                                         when the reply has none); numbers as %.9g
  waiting                   GetCalibration           -> "waiting <commandsWaiting, or none>"
  cmd:ID:OX:OY:FOV:PITCH    SendCommand              -> "cmd ok"
  cmdid:ID                  SendCommand with only id set
  move:ID:OX:OY:FOV:PITCH   SendMove                 -> "move taken" or "move refused"
  unknown:NAME              a call of method NAME    -> "exception type=<t> message=<text>"
  unversioned:NAME          NAME with the old unversioned header; the reply's
                            first word and its result
                                                     -> "unversioned header=0x<word> result=<value>"
  repeat:N:NAME             N calls of NAME (state or cmd) -> "repeat <N> ok"
  cmds:FIRST:N              N SendCommand calls with ids FIRST, FIRST+1, ...
                                                     -> "cmds <N> ok"
  ask:NAME                  sends a call of NAME and never reads the reply -> "asked"
  hold:SECONDS              keep the connection open, idle (ends early if its parent ends)
Server modes (instead of actions):
  --serve-silent            accept one connection and never answer
  --serve-huge              answer any call with a header that claims a 2 GB buffer
Server modes print "listening" once they listen.
"""

import argparse
import os
import socket
import struct
import sys
import time


def load_stubs(gen_py):
    sys.path.insert(0, gen_py)
    from mrcservice import MrcService, ttypes  # noqa: E402
    return MrcService, ttypes


class RecordingTransport:
    """Wraps a transport and keeps the bytes read, to look at raw headers."""

    def __init__(self, inner):
        self.inner = inner
        self.record = bytearray()

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def read(self, size):
        data = self.inner.read(size)
        self.record.extend(data)
        return data

    def readAll(self, size):
        out = bytearray()
        while len(out) < size:
            chunk = self.read(size - len(out))
            if not chunk:
                raise EOFError("connection closed")
            out.extend(chunk)
        return bytes(out)


def run_client(args, MrcService, ttypes):
    from thrift.Thrift import TApplicationException, TMessageType
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport

    class PeerSocket(TSocket.TSocket):
        """From --source; with --small-receive-buffer it takes in little, so
        that a large reply stays with the sender."""

        def _do_open(self, family, socktype):
            handle = super()._do_open(family, socktype)
            if args.small_receive_buffer:
                handle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            if args.source:
                handle.bind((args.source, 0))
            return handle

    sock = PeerSocket(args.host, args.port)
    # A snapshot in reads of 64 KiB (the library's clients read so too).
    transport = TTransport.TBufferedTransport(sock, rbuf_size=65536)
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    client = MrcService.Client(protocol)
    transport.open()

    def send_call(name, strict_write=True):
        out = TBinaryProtocol.TBinaryProtocol(transport, strictWrite=strict_write)
        out.writeMessageBegin(name, TMessageType.CALL, 7)
        out.writeStructBegin("args")
        out.writeFieldStop()
        out.writeStructEnd()
        out.writeMessageEnd()
        transport.flush()

    def raw_call(name, strict_write=True):
        recording = RecordingTransport(transport)
        send_call(name, strict_write)
        inp = TBinaryProtocol.TBinaryProtocol(recording)
        _, mtype, _ = inp.readMessageBegin()
        return inp, mtype, recording

    for action in args.actions:
        parts = action.split(":")
        kind = parts[0]
        if kind == "state":
            print("state %d" % client.CheckVRAppState(), flush=True)
        elif kind == "pose":
            image = client.GetPoseImage()
            data = image.buffer or b""
            with open(parts[1], "wb") as f:
                f.write(data)
            print("pose length=%d w=%d h=%d size=%d" % (image.length, image.w, image.h, len(data)), flush=True)
        elif kind == "calibration":
            c = client.GetCalibration()

            def vec(v, names):
                return "(" + ", ".join("%.9g" % getattr(v, n) for n in names) + ")"

            shift = vec(c.shift, "xy") if c.shift is not None else "none"
            print("calibration position=%s rotation=%s offset=%s fov=%.9g pitch=%.9g yaw=%.9g size=%dx%d shift=%s" % (
                vec(c.position, "xyz"), vec(c.rotation, "xyzw"), vec(c.offset, "xyz"), c.fov, c.pitch, c.yaw,
                c.width, c.height, shift), flush=True)
        elif kind == "waiting":
            print("waiting %s" % client.GetCalibration().commandsWaiting, flush=True)
        elif kind == "cmd":
            values = [float(v) for v in parts[2:6]]
            data = ttypes.CommandData(
                id=int(parts[1]),
                offset=ttypes.iVec2(x=values[0], y=values[1]),
                camera=ttypes.CameraInfo(fov=values[2], pitch=values[3]))
            client.SendCommand(data)
            print("cmd ok", flush=True)
        elif kind == "move":
            values = [float(v) for v in parts[2:6]]
            data = ttypes.CommandData(
                id=int(parts[1]),
                offset=ttypes.iVec2(x=values[0], y=values[1]),
                camera=ttypes.CameraInfo(fov=values[2], pitch=values[3]))
            print("move %s" % ("taken" if client.SendMove(data) else "refused"), flush=True)
        elif kind == "cmdid":
            client.SendCommand(ttypes.CommandData(id=int(parts[1])))
            print("cmd ok", flush=True)
        elif kind == "unknown":
            inp, mtype, _ = raw_call(parts[1])
            if mtype != TMessageType.EXCEPTION:
                raise RuntimeError("expected an exception reply, got type %d" % mtype)
            x = TApplicationException()
            x.read(inp)
            inp.readMessageEnd()
            print("exception type=%d message=%s" % (x.type, x.message), flush=True)
        elif kind == "unversioned":
            inp, mtype, recording = raw_call(parts[1], strict_write=False)
            header = struct.unpack(">I", bytes(recording.record[:4]))[0]
            result = getattr(MrcService, "%s_result" % parts[1])()
            result.read(inp)
            inp.readMessageEnd()
            print("unversioned header=0x%08x result=%s" % (header, result.success), flush=True)
        elif kind == "repeat":
            count, name = int(parts[1]), parts[2]
            for _ in range(count):
                if name == "state":
                    client.CheckVRAppState()
                else:
                    client.SendCommand(ttypes.CommandData(id=1))
            print("repeat %d ok" % count, flush=True)
        elif kind == "cmds":
            first, count = int(parts[1]), int(parts[2])
            for i in range(count):
                client.SendCommand(ttypes.CommandData(id=first + i))
            print("cmds %d ok" % count, flush=True)
        elif kind == "ask":
            send_call(parts[1])
            print("asked", flush=True)
        elif kind == "hold":
            # Idle, but no longer than the process that started it: a peer
            # left behind by a test that has ended ends too.
            parent = os.getppid()
            end = time.monotonic() + float(parts[1])
            while time.monotonic() < end:
                if os.getppid() != parent:
                    sys.exit(0)
                time.sleep(min(0.2, max(0.0, end - time.monotonic())))
            print("held", flush=True)
        else:
            raise ValueError("unknown action " + action)
    transport.close()


def serve(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(1)
    print("listening", flush=True)
    conn, _ = listener.accept()
    if args.serve_silent:
        time.sleep(600)
        return
    # Read whatever the call is, then answer GetPoseImage with a reply whose
    # buffer claims 0x7fffffff bytes and carries none of them.
    conn.recv(4096)
    name = b"GetPoseImage"
    reply = struct.pack(">Ii", 0x80010002, len(name)) + name + struct.pack(">i", 0)
    reply += struct.pack(">bhb", 12, 0, 11) + struct.pack(">h", 1) + struct.pack(">i", 0x7fffffff)
    conn.sendall(reply)
    time.sleep(30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gen-py", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--serve-silent", action="store_true")
    parser.add_argument("--serve-huge", action="store_true")
    parser.add_argument("--small-receive-buffer", action="store_true")
    parser.add_argument("--source")
    parser.add_argument("actions", nargs="*")
    args = parser.parse_args()
    if args.serve_silent or args.serve_huge:
        serve(args)
        return 0
    MrcService, ttypes = load_stubs(args.gen_py)
    try:
        run_client(args, MrcService, ttypes)
    except Exception as e:  # reported to the test, which decides
        print("error %s %s" % (type(e).__name__, e), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
