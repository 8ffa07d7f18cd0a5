#!/usr/bin/env python3
"""Attacks on a running quadrel-server, as an operator reruns them: each ROW does one thing
a hostile or unlucky peer does and prints what the server did, with its figures (resident
memory, descriptors, threads, children) before and after.

    attack.py --pid PID --ssh 127.0.0.1:2222 --tcp 127.0.0.1:1984 ROW...

Rows: flood paste huge silent idle ipv6 cut keys stopread name chat join empty log bidi
(and probe, crash: the start-up checks of table.sh use them).
Some need a server started for them (tools/soak/table.sh starts each with what it needs:
the idle row a short --ssh-idle-timeout, the keys row a small --ssh-max-player-files, the
ipv6 and cut rows a network namespace of their own). Only the standard library.
"""

import argparse
import fcntl
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

ANSI = re.compile(rb"\x1b\[[0-9;?<>=]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()*+].|\x1b.")
SSH_OPTS = ["-F", "/dev/null", "-o", "UserKnownHostsFile=/dev/null", "-o",
            "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
            "LogLevel=ERROR", "-o", "ConnectTimeout=30", "-o", "PasswordAuthentication=no"]
A = None  # the parsed arguments


def split(address):
    host, port = address.rsplit(":", 1)
    return host.strip("[]"), int(port)


# --- the server's figures ---------------------------------------------------------------
def figures(pid=None):
    pid = pid or A.pid
    try:
        status = open("/proc/%d/status" % pid).read()
    except OSError:
        return {"alive": False}
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return {"alive": True, "rss_mb": round(rss / 1024, 1), "fds": fds, "threads": threads,
            "children": len(children(pid))}


def children(pid):
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            out += [int(c) for c in open("/proc/%d/task/%s/children" % (pid, task)).read().split()]
        except OSError:
            pass
    return out


def rss_mb(pid):
    try:
        return int(re.search(r"VmRSS:\s+(\d+)", open("/proc/%d/status" % pid).read()).group(1)) / 1024
    except (OSError, AttributeError):
        return 0.0


def log_size():
    return os.path.getsize(A.log) if A.log else 0


def log_since(offset):
    with open(A.log, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace")


def wait(cond, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


def report(row, **kv):
    kv = {"row": row, **kv}
    print(json.dumps(kv, ensure_ascii=False), flush=True)
    return kv


# --- an SSH player on a pty -------------------------------------------------------------
class Player:
    def __init__(self, user, cols=100, rows=32, source=None, key=None, address=None):
        host, port = split(address or A.ssh)
        cmd = ["ssh"] + SSH_OPTS + ["-tt", "-p", str(port)]
        if source:
            cmd += ["-b", source]
        cmd += ["-o", "IdentitiesOnly=yes", "-i", key] if key else ["-o", "PubkeyAuthentication=no"]
        cmd.append("%s@%s" % (user, host))
        self.master, slave = os.openpty()
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

        def child():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
        env["TERM"] = "xterm-256color"
        self.proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     preexec_fn=child)
        os.close(slave)
        self.out = bytearray()
        self.reading = threading.Event()
        self.reading.set()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            self.reading.wait()
            try:
                r, _, _ = select.select([self.master], [], [], 0.2)
                if not r:
                    if self.proc.poll() is not None and not r:
                        pass
                    continue
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.out += data
                if len(self.out) > 4 << 20:
                    del self.out[: len(self.out) - (1 << 20)]

    def text(self):
        with self.lock:
            return ANSI.sub(b"", bytes(self.out)).decode("utf-8", "replace")

    def mark(self):
        with self.lock:
            return len(self.out)

    def text_since(self, mark):
        with self.lock:
            return ANSI.sub(b"", bytes(self.out[mark:])).decode("utf-8", "replace")

    def wait_for(self, what, timeout=30, since=0):
        return wait(lambda: what in self.text_since(since), timeout)

    def write(self, data):
        os.write(self.master, data)

    def resize(self, cols, rows):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def stop_reading(self):
        self.reading.clear()

    def end(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reading.set()
        try:
            os.close(self.master)
        except OSError:
            pass

    def client_pid(self, before):
        """The client the server started for this player: a child of the server not in before."""
        got = wait(lambda: [c for c in children(A.pid) if c not in before], 20)
        return got[-1] if got else None


def to_game(p, timeout=30):
    """From the title into the first listed game."""
    if not p.wait_for("Play with others", timeout):
        return False
    m = p.mark()
    p.write(b"\r")
    if not p.wait_for("No speed limit", timeout, m):
        return False
    m = p.mark()
    p.write(b"\r")
    return bool(p.wait_for("Press Enter to chat", timeout, m))


# --- a raw TCP player -------------------------------------------------------------------
class Tcp:
    def __init__(self, source=None, address=None):
        host, port = split(address or A.tcp)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.s = socket.socket(family, socket.SOCK_STREAM)
        if source:
            self.s.bind((source, 0))
        self.s.settimeout(10)
        self.s.connect((host, port))
        self.lines = []  # (time, command)
        self.buf = b""
        self.closed = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        self.s.settimeout(None)
        while True:
            try:
                data = self.s.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.closed = True
                return
            now = time.monotonic()
            self.buf += data
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                try:
                    cmd = json.loads(line)
                except ValueError:
                    continue
                if cmd.get("cmd") == 2:
                    self.send(3, cmd.get("Data", {}))
                with self.lock:
                    self.lines.append((now, cmd))

    def send(self, code, data=None):
        self.s.sendall(json.dumps({"cmd": code, "Data": data or {}}).encode() + b"\n")

    def sendraw(self, data):
        self.s.sendall(data)

    def got(self, code=None, since=0):
        with self.lock:
            return [c for _, c in self.lines[since:] if code is None or c.get("cmd") == code]

    def count(self):
        with self.lock:
            return len(self.lines)

    def messages(self, since=0):
        return [c.get("Data", {}).get("m", "") for c in self.got(5, since)]

    def join(self, game=0, name="x", new=""):
        self.send(7, {"n": name, "g": game, "l": {"ID": 0, "n": new}})
        ok = wait(lambda: [c for c in self.got(7) if "p" in c.get("Data", {})], 10)
        return ok[0]["Data"] if ok else None

    def close(self):
        try:
            self.send(1)
            self.s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        wait(lambda: self.closed, 5)
        self.s.close()


# --- the rows ---------------------------------------------------------------------------
def row_flood():
    """400 MB of input into one session; another player and a TCP client carry on."""
    other = Player("other")
    ok = to_game(other)
    before = figures()
    host, port = split(A.ssh)
    peak = [0.0]
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        flood = subprocess.Popen("head -c 400M /dev/zero | ssh %s -tt -p %d -o PubkeyAuthentication=no x@%s"
                                 % (" ".join(SSH_OPTS), port, host), shell=True, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        out = bytearray()
        while flood.poll() is None and time.monotonic() - start < 120:
            peak[0] = max(peak[0], rss_mb(A.pid))
            r, _, _ = select.select([flood.stdout], [], [], 0.05)
            if r:
                out += os.read(flood.stdout.fileno(), 65536)
        out += flood.stdout.read() or b""
    took = time.monotonic() - start
    m = other.mark()
    other.write(b"\x1b")
    other_ok = bool(other.wait_for("Resume", 10, m))
    other.write(b"\x1b")
    t = Tcp()
    t.send(16)
    listed = bool(wait(lambda: t.got(16), 5))
    t.close()
    after = figures()
    said = [l for l in ANSI.sub(b"", bytes(out)).decode("utf-8", "replace").splitlines() if "quadrel:" in l]
    other.end()
    return report("1 flood", before=before, peak_rss_mb=peak[0], after=after, seconds=round(took, 1),
                  flooder_told=said[-1:] if said else [], other_joined=ok, other_still_served=other_ok,
                  tcp_listed=listed)


def row_paste():
    """A paste of 'a' at 2 MB/s for 12 s into a session's client."""
    before_children = children(A.pid)
    p = Player("paster")
    to_game(p)
    client = p.client_pid(before_children)
    before = figures()
    c_before = rss_mb(client) if client else 0
    chunk = b"a" * 20000
    sent = 0
    peak_client = 0.0
    start = time.monotonic()
    while time.monotonic() - start < 12 and p.proc.poll() is None:
        tick = time.monotonic()
        try:
            r, w, _ = select.select([], [p.master], [], 0.01)
            if w:
                sent += os.write(p.master, chunk)
        except OSError:
            break
        peak_client = max(peak_client, rss_mb(client) if client else 0)
        time.sleep(max(0, 0.01 - (time.monotonic() - tick)))
    time.sleep(1)
    ended = p.proc.poll() is not None
    after = figures()
    line = [l for l in p.text().splitlines() if "quadrel:" in l]
    p.end()
    return report("2 paste", before=before, after=after, sent_mb=round(sent / 1e6, 1),
                  client_rss_mb_before=round(c_before, 1), client_rss_mb_peak=round(peak_client, 1),
                  session_ended=ended, told=line[-1:] if line else [])


def row_huge():
    """Terminals of 9999x9999 and a window change to 3000x3000, two sessions at once."""
    before_children = children(A.pid)
    before = figures()
    off = log_size()
    ps = [Player("huge%d" % i, 9999, 9999) for i in range(2)]
    for p in ps:
        p.wait_for("Play with others", 30)
    clients = [c for c in children(A.pid) if c not in before_children]
    time.sleep(10)
    rss1 = [round(rss_mb(c), 1) for c in clients]
    for p in ps:
        p.resize(3000, 3000)
    time.sleep(10)
    rss2 = [round(rss_mb(c), 1) for c in clients]
    cpu = []
    for c in clients:
        try:
            f = open("/proc/%d/stat" % c).read().rsplit(")", 1)[1].split()
            cpu.append(round((int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK"), 2))
        except OSError:
            cpu.append(None)
    sizes = re.findall(r"plays \([^)]*?(\d+x\d+)", log_since(off))
    mid = figures()
    for p in ps:
        p.end()
    after, freed = settled(before)
    return report("3 huge", before=before, with_them=mid, after=after, freed_s=freed, sizes_logged=sizes,
                  client_rss_mb_10s=rss1, client_rss_mb_after_3000x3000=rss2, client_cpu_s_20s=cpu)


def row_silent():
    """208 silent TCP connections to the SSH port from 26 addresses; then a player."""
    host, port = split(A.ssh)
    before = figures()
    socks = []
    for i in range(208):
        s = socket.socket()
        s.bind(("127.0.2.%d" % (i % 26 + 1), 0))
        s.settimeout(5)
        try:
            s.connect((host, port))
            socks.append(s)
        except OSError:
            s.close()
    time.sleep(1)
    held = figures()
    start = time.monotonic()
    p = Player("newcomer", source="127.0.4.1")
    in_title = bool(p.wait_for("Play with others", 30))
    title_s = round(time.monotonic() - start, 2)
    # How long until the server has let go of the silent ones (handshake timeout).
    start = time.monotonic()
    freed = wait(lambda: figures()["fds"] <= before["fds"] + 8, 120, 0.5)
    freed_s = round(time.monotonic() - start, 1)
    open_on_our_side = sum(1 for s in socks if not closed(s))
    for s in socks:
        s.close()
    p.end()
    after, _ = settled(before)
    return report("4 silent", before=before, with_silent=held, player_reached_title=in_title,
                  title_seconds=title_s, freed_within_s=freed_s if freed else None,
                  after=after, silent_still_open=open_on_our_side)


def closed(s):
    """The server has closed s (what it sent first, its banner, is read and dropped)."""
    s.setblocking(False)
    try:
        while True:
            if s.recv(65536) == b"":
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def settled(before, timeout=20):
    """The server's figures once its children and descriptors are back to before's, and
    the seconds that took (None: not within timeout)."""
    start = time.monotonic()
    ok = wait(lambda: figures()["children"] <= before["children"] and
              figures()["fds"] <= before["fds"], timeout, 0.1)
    return figures(), round(time.monotonic() - start, 2) if ok else None


def row_idle():
    """A session left on the title: the warning, then the end (the server's idle timeout)."""
    before = figures()
    p = Player("idler")
    p.wait_for("Play with others", 30)
    start = time.monotonic()
    warned = p.wait_for("to stay", A.idle + 30)
    warned_s = round(time.monotonic() - start, 1)
    ended = wait(lambda: p.proc.poll() is not None, A.idle + 30, 0.2)
    ended_s = round(time.monotonic() - start, 1)
    told = [l.strip() for l in p.text().splitlines() if "disconnected" in l]
    p.end()
    time.sleep(1)
    return report("4 idle", idle_timeout_s=A.idle, before=before, warned_after_s=warned_s if warned else None,
                  ended_after_s=ended_s if ended else None, told=told[-1:], after=figures())


def row_ipv6():
    """210 connections from 210 addresses of one IPv6 /64 (needs the /64 routed locally)."""
    host, port = split(A.ssh6)
    before = figures()
    socks = []
    for i in range(210):
        s = socket.socket(socket.AF_INET6)
        s.setsockopt(socket.SOL_IP, 15, 1)  # IP_FREEBIND
        s.bind(("2001:db8:1:2::%x" % (0x100 + i), 0))
        s.settimeout(5)
        try:
            s.connect((host, port))
            socks.append(s)
        except OSError:
            s.close()
    time.sleep(1)
    kept = sum(1 for s in socks if not closed(s))
    held = figures()
    p = Player("v6player", source="2001:db8:1:3::1", address=A.ssh6)
    p_host = A.ssh6
    ok = bool(p.wait_for("Play with others", 30))
    p.end()
    for s in socks:
        s.close()
    # The TCP game listener: at most 16 from one source.
    tsocks = []
    thost, tport = split(A.tcp6)
    for i in range(210):
        s = socket.socket(socket.AF_INET6)
        s.setsockopt(socket.SOL_IP, 15, 1)
        s.bind(("2001:db8:1:2::%x" % (0x400 + i), 0))
        s.settimeout(5)
        try:
            s.connect((thost, tport))
            tsocks.append(s)
        except OSError:
            s.close()
    time.sleep(1)
    tkept = sum(1 for s in tsocks if not closed(s))
    for s in tsocks:
        s.close()
    return report("5 ipv6", before=before, with_them=held, ssh_connections_kept=kept,
                  player_from_other_64_reached_title=ok, tcp_connections_kept=tkept,
                  after=figures(), via=p_host)


def row_cut():
    """The network cut under an SSH player and a TCP player in a lobby (iptables DROP)."""
    before_children = children(A.pid)
    p = Player("cutssh", source="127.0.3.1")
    lobby = to_game(p)
    client = p.client_pid(before_children)
    t = Tcp(source="127.0.3.2")
    t.join(0, "cuttcp")
    with_them = figures()
    off = log_size()
    for src in ("127.0.3.1", "127.0.3.2"):
        subprocess.run(["iptables", "-A", "INPUT", "-s", src, "-j", "DROP"], check=True)
        subprocess.run(["iptables", "-A", "OUTPUT", "-d", src, "-j", "DROP"], check=True)
    start = time.monotonic()
    seen = {}
    checks = {"ssh_session_ended_s": lambda: "cutssh from 127.0.3.1 did not answer" in log_since(off),
              "client_reaped_s": lambda: client is None or not os.path.exists("/proc/%d" % client),
              "tcp_player_removed_s": lambda: "cuttcp has left" in log_since(off)}
    try:
        while len(seen) < len(checks) and time.monotonic() - start < 180:
            for k, c in checks.items():
                if k not in seen and c():
                    seen[k] = round(time.monotonic() - start, 1)
            time.sleep(0.2)
    finally:
        for src in ("127.0.3.1", "127.0.3.2"):
            subprocess.run(["iptables", "-D", "INPUT", "-s", src, "-j", "DROP"])
            subprocess.run(["iptables", "-D", "OUTPUT", "-d", src, "-j", "DROP"])
    lines = [l[20:] for l in log_since(off).splitlines() if "cut" in l]
    after = figures()
    p.end(signal.SIGKILL)
    t.s.close()
    return report("6 cut", in_lobby=lobby, with_them=with_them, after=after, log=lines[:6],
                  **{k: seen.get(k) for k in checks})


def row_keys():
    """300 fresh keys from one address in a few seconds; the players' files stay capped."""
    d = A.keydir
    os.makedirs(d, exist_ok=True)
    for i in range(300):
        k = os.path.join(d, "k%d" % i)
        if not os.path.exists(k):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "a", "-f", k], check=True)
    host, port = split(A.ssh)
    before = figures()
    start = time.monotonic()
    procs = []
    done = 0
    for i in range(300):
        cmd = ["ssh"] + SSH_OPTS + ["-tt", "-p", str(port), "-o", "IdentitiesOnly=yes", "-i",
                                    os.path.join(d, "k%d" % i), "k%d@%s" % (i, host)]
        procs.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        while sum(1 for q in procs if q.poll() is None) >= 4:  # the handshakes one address has
            time.sleep(0.005)
    for q in procs:
        q.wait()
    took = round(time.monotonic() - start, 1)
    files = len([f for f in os.listdir(A.players) if f.endswith(".yaml")])
    time.sleep(2)
    return report("7 keys", logins=300, seconds=took, player_files=files, before=before, after=figures())


def row_stopread():
    """A player whose terminal stops reading, then disconnects: the client ends in order."""
    off = log_size()
    before_children = children(A.pid)
    p = Player("stopper", 300, 100)
    to_game(p)
    client = p.client_pid(before_children)
    p.stop_reading()
    # The client keeps drawing (a resize redraws it all) while nothing reads: far more than
    # the pty, ssh's window and the sockets hold.
    for i in range(400):
        p.resize(300 - i % 2, 100)
        time.sleep(0.01)
    time.sleep(2)
    state = sorted(set(open("/proc/%d/task/%s/wchan" % (client, t)).read()
                       for t in os.listdir("/proc/%d/task" % client))) if client else []
    start = time.monotonic()
    p.proc.kill()
    line = wait(lambda: re.search(r"stopper from \S+ hung up \(([^)]*)\)", log_since(off)), 30, 0.1)
    took = round(time.monotonic() - start, 2)
    gone = wait(lambda: client is None or not os.path.exists("/proc/%d" % client), 10)
    p.end()
    return report("10 stopread", client_waiting_in=state, ended=line.group(1) if line else None,
                  seconds=took, client_gone=bool(gone))


def row_chat():
    """One TCP connection sends 5,000 chat lines in one burst; another player counts them."""
    a, b = Tcp(), Tcp()
    ja = a.join(0, "flooder", new="flood-%d" % os.getpid())
    b.join(ja["l"]["ID"], "reader")
    time.sleep(0.5)
    log_lines = len(log_since(0).splitlines())
    since = b.count()
    burst = b"".join(json.dumps({"cmd": 5, "Data": {"m": "line %d" % i}}).encode() + b"\n" for i in range(5000))
    a.sendraw(burst)
    time.sleep(5)
    got = [m for m in b.messages(since) if m.startswith("line ")]
    told = [m for m in a.messages() if "Too many" in m]
    added = len(log_since(0).splitlines()) - log_lines
    chat_logged = sum(1 for l in log_since(0).splitlines()[log_lines:] if "<flooder> line" in l)
    a.close()
    b.close()
    return report("13 chat", sent=5000, relayed=len(got), sender_told=told, log_lines_added=added,
                  chat_lines_logged=chat_logged)


def row_join():
    """The lines right after a join over TCP: the gaps between them, five times."""
    gaps = []
    for i in range(5):
        a = Tcp()
        a.join(0, "first%d" % i, new="nagle-%d-%d" % (os.getpid(), i))
        time.sleep(0.3)
        b = Tcp()
        t0 = time.monotonic()
        b.join(a.got(7)[0]["Data"]["l"]["ID"], "second%d" % i)
        wait(lambda: any("Starting game" in m for m in b.messages()), 5)
        with b.lock:
            times = [t for t, _ in b.lines]
        gaps.append(round((times[-1] - t0) * 1000, 1))
        a.close()
        b.close()
    return report("14 join", ms_from_join_to_last_line=gaps)


def row_empty():
    """A match in a permanent game ends, its players leave, a new player joins alone."""
    a, b = Tcp(), Tcp()
    ja = a.join(0, "alpha")
    gid = ja["l"]["ID"]
    b.join(gid, "beta")
    started = wait(lambda: a.got(10), 10)
    a.send(11)  # alpha tops out: beta wins
    over = wait(lambda: [c for c in b.got(11) if "w" in c.get("Data", {})], 10)
    a.close()
    b.close()
    time.sleep(1)
    c = Tcp()
    c.join(gid, "gamma")
    time.sleep(3)
    c_starts = c.got(10)
    c_msgs = c.messages()
    d = Tcp()
    d.join(gid, "delta")
    both = wait(lambda: c.got(10) and d.got(10) and any("Starting game" in m for m in d.messages()), 10)
    r = report("15 empty", match_started=bool(started), match_over=bool(over),
               alone_got_startgame=c_starts, alone_told=c_msgs,
               second_told=[m for m in d.messages() if "Starting" in m],
               new_match_for_both=bool(both),
               new_seed_differs=bool(both) and started[0]["Data"].get("s") != c.got(10)[0]["Data"].get("s"))
    c.close()
    d.close()
    return r


def row_log():
    """What the log says: listening, an idle removal, the last player leaving."""
    off = log_size()
    a, b = Tcp(), Tcp()
    ja = a.join(0, "sleepy1", new="idle-%d" % os.getpid())
    b.join(ja["l"]["ID"], "sleepy2")
    # Neither moves: both are idled out about 65 s after the match starts.
    gone = wait(lambda: a.closed and b.closed, 120, 0.5)
    text = log_since(0)
    return report("16 log", listening=[l[20:] for l in text.splitlines() if "listening on" in l],
                  removed=bool(gone),
                  idle_lines=[l[20:] for l in log_since(off).splitlines() if "idl" in l.lower()][:4],
                  last_leaving=[l[20:] for l in log_since(off).splitlines() if "Nobody" in l or "ended" in l][:2])


def row_bidi():
    """Chat with a bidi control, a typed backslash-x1b and a real ESC: the log line."""
    off = log_size()
    a = Tcp()
    a.join(0, "bidi", new="bidi-%d" % os.getpid())
    a.send(5, {"m": "abc\u202edef typed\\x1b real\x1b[31m end"})
    time.sleep(1)
    line = [l for l in log_since(off).splitlines() if "<bidi>" in l]
    a.close()
    raw = line[0] if line else ""
    return report("23 bidi", log_line=raw, raw_bidi_in_log="\u202e" in raw, raw_esc_in_log="\x1b" in raw)


def row_probe():
    """One player reaches the title."""
    off = log_size()
    p = Player("probe")
    ok = bool(p.wait_for("Play with others", 30))
    p.end()
    return report("probe", reached_title=ok,
                  log=[l[20:] for l in log_since(off).splitlines() if "probe" in l][:2])


def row_crash():
    """Five players on the title, held until this tool is ended (the server is killed)."""
    ps = []
    for i in range(5):  # one after the other: an address has 4 handshakes at once
        ps.append(Player("crash%d" % i))
        ps[-1].wait_for("Play with others", 30)
    report("crash", on_title=sum(1 for p in ps if "Play with others" in p.text()))
    time.sleep(600)


def row_name():
    """A player with a key whose file holds a saved name logs in again: that name plays.
    (The file is written here as the client's Settings screen writes it: "name:" on top.)"""
    key = os.path.join(A.keydir, "namekey")
    os.makedirs(A.keydir, exist_ok=True)
    if not os.path.exists(key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "a", "-f", key], check=True)
    off = log_size()
    p = Player("loginname", key=key)
    p.wait_for("Play with others", 30)
    p.end()
    wait(lambda: "loginname from" in log_since(off) and "hung up" in log_since(off), 20)
    files = sorted((os.path.getmtime(os.path.join(A.players, f)), f) for f in os.listdir(A.players))
    path = os.path.join(A.players, files[-1][1])
    text = open(path).read()
    text = re.sub(r"(?m)^name: .*$", "name: saved-name", text) if "name:" in text else "name: saved-name\n" + text
    open(path, "w").write(text)
    off = log_size()
    p = Player("loginname", key=key)
    to_game(p)
    joined = wait(lambda: re.search(r"Player (\S+) joined", log_since(off)), 20)
    p.end()
    return report("12 name", plays=[l[20:] for l in log_since(off).splitlines() if "plays" in l][:1],
                  joined_as=joined.group(1) if joined else None)


ROWS = {"name": row_name, "probe": row_probe, "crash": row_crash, "flood": row_flood, "paste": row_paste, "huge": row_huge, "silent": row_silent,
        "idle": row_idle, "ipv6": row_ipv6, "cut": row_cut, "keys": row_keys,
        "stopread": row_stopread, "chat": row_chat, "join": row_join, "empty": row_empty,
        "log": row_log, "bidi": row_bidi}


def main():
    global A
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--ssh", default="127.0.0.1:2222")
    p.add_argument("--tcp", default="127.0.0.1:1984")
    p.add_argument("--ssh6", default="[2001:db8:1:2::1]:2222")
    p.add_argument("--tcp6", default="[2001:db8:1:2::1]:1984")
    p.add_argument("--log", default="", help="the server's log file")
    p.add_argument("--idle", type=int, default=600, help="the server's --ssh-idle-timeout")
    p.add_argument("--players", default="", help="the server's players/ directory")
    p.add_argument("--keydir", default="/tmp/attack-keys")
    p.add_argument("rows", nargs="+", choices=sorted(ROWS))
    A = p.parse_args()
    for r in A.rows:
        try:
            ROWS[r]()
        except Exception as e:  # a row that could not run says why and the rest go on
            report(r, error="%s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    main()
