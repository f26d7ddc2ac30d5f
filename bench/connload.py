#!/usr/bin/env python3
"""Connection loads for scripts/bench.sh: many idle, slow or hostile connections held against one server
on 127.0.0.1 while a probe (one normal upload from a fresh connection) is timed. Run by scripts/bench.sh;
every phase is bounded in time, and what a server fails to do is counted, never waited for.

  connload.py PORT idle    --connections N --deadline S  [probe options]
      N keep-alive connections, each sends one GET of --path and reads its answer, then stays open. At
      most --window connections are being opened at once. Then the probe runs while they are held.
  connload.py PORT slow    --addresses N --seconds S     [probe options]
      N client addresses (127.0.0.2 and up; the whole of 127.0.0.0/8 is local on Linux) each keep
      --per-address connections open with half a header sent, opening a new one whenever one is
      answered or closed. The probe, from 127.0.0.1, runs once a second for S seconds.
  connload.py PORT trickle --trickle N --trickle-head FILE --idle N --deadline S [probe options]
      N uploads send the bytes of FILE (a request's header and the start of its body), then one byte a
      second; besides them N idle keep-alive connections as for idle. Then the probe runs.

Probe options: --probe FILE (the raw request), --ok STATUS[,STATUS...], --marker TEXT (in the answer's body),
--probes N, --probe-timeout S. The probe runs --probes times on the idle server first (its baseline), then
under the load.

Prints one line on standard output, "BENCH key=value ...": the figures of the load and, for the probe,
idle_ms (median on the idle server), probes, served, ms (median of the served ones under load), max_ms and
first (the first probe that was not served, as "status" or "timeout" or "error:...").
"""
import argparse
import asyncio
import ipaddress
import socket
import statistics
import struct
import sys
import time

IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def NewSocket(source=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if source:
        # The port is chosen at connect(), by the whole 4-tuple, so many addresses do not share one range.
        sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        sock.bind((source, 0))
    return sock


def Abort(sock):
    """Closes with a reset: the bench's own sockets leave no TIME_WAIT behind."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


async def ReadAnswer(loop, sock):
    """Reads one response (its header, then Content-Length bytes, or up to the close); returns (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = await loop.sock_recv(sock, 65536)
        if not chunk:
            raise ConnectionError("closed before an answer" if not data else "closed within the header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if status in (204, 304):
        length = 0  # no body, whatever the header says
    while length is None or len(body) < length:
        chunk = await loop.sock_recv(sock, 65536)
        if not chunk:
            if length is None:
                break
            raise ConnectionError("closed within the body")
        body += chunk
    return status, body


class TProbe:
    def __init__(self, args):
        with open(args.probe, "rb") as f:
            self.Request = f.read()
        self.Ok = {int(s) for s in args.ok.split(",")}
        self.Marker = args.marker.encode() if args.marker else None
        self.Timeout = args.probe_timeout

    async def Once(self, loop):
        """One upload from a fresh connection: (served, milliseconds, what went wrong)."""
        start = time.monotonic()
        sock = NewSocket()
        try:
            async def Exchange():
                await loop.sock_connect(sock, ("127.0.0.1", Port))
                await loop.sock_sendall(sock, self.Request)
                return await ReadAnswer(loop, sock)
            status, body = await asyncio.wait_for(Exchange(), self.Timeout)
            ms = (time.monotonic() - start) * 1000
            if status in self.Ok and (self.Marker is None or self.Marker in body):
                return True, ms, ""
            return False, ms, str(status)
        except asyncio.TimeoutError:
            return False, (time.monotonic() - start) * 1000, "timeout"
        except OSError as e:
            return False, (time.monotonic() - start) * 1000, "error:" + (e.strerror or str(e)).replace(" ", "_")
        finally:
            Abort(sock)

    async def Baseline(self, loop, count):
        times = []
        for _ in range(count):
            served, ms, _ = await self.Once(loop)
            if served:
                times.append(ms)
        return statistics.median(times) if times else 0.0


class TProbeFigures:
    def __init__(self):
        self.Count = 0
        self.Times = []
        self.First = ""

    def Add(self, result):
        served, ms, what = result
        self.Count += 1
        if served:
            self.Times.append(ms)
        elif not self.First:
            self.First = what

    def Fields(self, idle_ms):
        return {
            "idle_ms": "%.2f" % idle_ms,
            "probes": self.Count,
            "served": len(self.Times),
            "ms": "%.2f" % (statistics.median(self.Times) if self.Times else 0),
            "max_ms": "%.2f" % (max(self.Times) if self.Times else 0),
            "first": self.First or "-",
        }


class TIdle:
    """Keep-alive connections, each after one answered GET, held open."""

    def __init__(self, loop, request):
        self.Loop = loop
        self.Request = request
        self.Held = []
        self.Refused = 0
        self.Failed = 0
        self.First = ""

    async def One(self):
        sock = NewSocket()
        held = False
        try:
            await self.Loop.sock_connect(sock, ("127.0.0.1", Port))
            await self.Loop.sock_sendall(sock, self.Request)
            status, _ = await ReadAnswer(self.Loop, sock)
            if status == 200:
                self.Held.append(sock)
                held = True
                return
            self.Refused += 1
            self.First = self.First or str(status)
        except (OSError, ValueError, IndexError) as e:
            self.Failed += 1
            self.First = self.First or "error:" + str(e).replace(" ", "_")[:60]
        finally:
            if not held:
                Abort(sock)  # also when cancelled at the deadline

    async def Take(self, count, window, deadline):
        """Opens count connections, window at a time, until deadline (monotonic); returns seconds taken."""
        start = time.monotonic()
        pending = set()
        started = 0
        while started < count or pending:
            while started < count and len(pending) < window:
                pending.add(asyncio.ensure_future(self.One()))
                started += 1
            left = deadline - time.monotonic()
            if left <= 0:
                break
            _, pending = await asyncio.wait(pending, timeout=left, return_when=asyncio.FIRST_COMPLETED)
        unanswered = len(pending) + (count - started)
        for task in pending:
            task.cancel()
        if pending:
            await asyncio.wait(pending)
        return time.monotonic() - start, unanswered

    def StillOpen(self):
        """How many held connections the server has not closed (nothing to read on an idle one)."""
        open_count = 0
        for sock in self.Held:
            try:
                data = sock.recv(1, socket.MSG_PEEK)
                if data:
                    open_count += 1  # something unasked for, yet open
            except BlockingIOError:
                open_count += 1
            except OSError:
                pass
        return open_count

    def Close(self):
        for sock in self.Held:
            Abort(sock)
        self.Held = []


def IdleRequest(args):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (args.path, args.host)).encode()


async def RunIdle(args, loop, probe):
    idle_ms = await probe.Baseline(loop, args.probes)
    idle = TIdle(loop, IdleRequest(args))
    seconds, unanswered = await idle.Take(args.connections, args.window, time.monotonic() + args.deadline)
    held = len(idle.Held)
    figures = TProbeFigures()
    for _ in range(args.probes):
        figures.Add(await probe.Once(loop))
    fields = {"connections": args.connections, "held": held, "take_s": "%.3f" % seconds, "refused": idle.Refused,
              "failed": idle.Failed, "unanswered": unanswered, "open": idle.StillOpen(),
              "first_refusal": idle.First or "-"}
    idle.Close()
    fields.update(figures.Fields(idle_ms))
    return fields


class TSlow:
    """Addresses that each keep connections open with half a header, reopening one when it is answered."""

    def __init__(self, loop, addresses, per_address):
        self.Loop = loop
        base = ipaddress.IPv4Address("127.0.0.2")
        self.Sources = [str(base + i) for i in range(addresses)]
        self.PerAddress = per_address
        self.Opened = 0
        self.Answered = 0
        self.Failed = 0
        self.Running = True

    async def Keep(self, source):
        while self.Running:
            sock = NewSocket(source)
            try:
                await self.Loop.sock_connect(sock, ("127.0.0.1", Port))
                self.Opened += 1
                await self.Loop.sock_sendall(sock, b"GET / HTTP/1.1\r\nHost: slow\r\nUser-Agent: half")
                while self.Running:
                    if not await self.Loop.sock_recv(sock, 65536):
                        break
                self.Answered += 1
            except OSError:
                self.Failed += 1
                await asyncio.sleep(0.05)
            finally:
                Abort(sock)
            await asyncio.sleep(0.02)


async def RunSlow(args, loop, probe):
    idle_ms = await probe.Baseline(loop, args.probes)
    slow = TSlow(loop, args.addresses, args.per_address)
    tasks = [asyncio.ensure_future(slow.Keep(s)) for s in slow.Sources for _ in range(args.per_address)]
    await asyncio.sleep(args.settle)
    figures = TProbeFigures()
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        next_at = time.monotonic() + 1
        figures.Add(await probe.Once(loop))
        await asyncio.sleep(max(0, next_at - time.monotonic()))
    slow.Running = False
    for task in tasks:
        task.cancel()
    await asyncio.wait(tasks)
    fields = {"addresses": args.addresses, "per_address": args.per_address, "opened": slow.Opened,
              "answered": slow.Answered, "failed": slow.Failed}
    fields.update(figures.Fields(idle_ms))
    return fields


async def Trickle(loop, head, state):
    sock = NewSocket()
    try:
        await loop.sock_connect(sock, ("127.0.0.1", Port))
        await loop.sock_sendall(sock, head)
        state["started"] += 1
        while state["running"]:
            await asyncio.sleep(1)
            await loop.sock_sendall(sock, b"t")
            state["bytes"] += 1
    except OSError:
        state["failed"] += 1
    finally:
        Abort(sock)


async def RunTrickle(args, loop, probe):
    idle_ms = await probe.Baseline(loop, args.probes)
    with open(args.trickle_head, "rb") as f:
        head = f.read()
    state = {"started": 0, "failed": 0, "bytes": 0, "running": True}
    tasks = [asyncio.ensure_future(Trickle(loop, head, state)) for _ in range(args.trickle)]
    idle = TIdle(loop, IdleRequest(args))
    seconds, unanswered = await idle.Take(args.idle, args.window, time.monotonic() + args.deadline)
    await asyncio.sleep(args.settle)
    figures = TProbeFigures()
    for _ in range(args.probes):
        figures.Add(await probe.Once(loop))
    fields = {"trickle": args.trickle, "trickling": state["started"] - state["failed"],
              "idle": args.idle, "held": len(idle.Held), "open": idle.StillOpen(), "take_s": "%.3f" % seconds}
    state["running"] = False
    for task in tasks:
        task.cancel()
    await asyncio.wait(tasks)
    idle.Close()
    fields.update(figures.Fields(idle_ms))
    return fields


def Main():
    global Port
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("port", type=int)
    parser.add_argument("mode", choices=["idle", "slow", "trickle"])
    parser.add_argument("--probe", required=True)
    parser.add_argument("--ok", default="200")
    parser.add_argument("--marker", default="")
    parser.add_argument("--probes", type=int, default=3)
    parser.add_argument("--probe-timeout", type=float, default=10)
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--window", type=int, default=500)
    parser.add_argument("--deadline", type=float, default=60)
    parser.add_argument("--path", default="/idle.txt")
    parser.add_argument("--host", default="bench")
    parser.add_argument("--addresses", type=int, default=300)
    parser.add_argument("--per-address", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=37)
    parser.add_argument("--settle", type=float, default=2)
    parser.add_argument("--trickle", type=int, default=33)
    parser.add_argument("--trickle-head")
    parser.add_argument("--idle", type=int, default=1000)
    args = parser.parse_args()
    Port = args.port
    loop = asyncio.new_event_loop()
    probe = TProbe(args)
    run = {"idle": RunIdle, "slow": RunSlow, "trickle": RunTrickle}[args.mode]
    fields = loop.run_until_complete(run(args, loop, probe))
    print("BENCH " + " ".join("%s=%s" % (k, v) for k, v in fields.items()))
    return 0


Port = 0

if __name__ == "__main__":
    sys.exit(Main())
