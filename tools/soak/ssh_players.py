#!/usr/bin/env python3
"""SSH players for a soak of quadrel-server's SSH front end: OpenSSH's ssh client on a pty
of its own for each of --sessions players, kept running for --duration seconds.

Each player logs in (some with a key, from --sources loopback addresses so that the
per-address limits see several sources), walks from the title to one of the listed games,
then plays keys, chats, pastes and resizes its terminal at random until its life is over,
when it goes in one of several ways (ssh terminated or killed, its terminal closed, the
client quit with Ctrl-C); a new player takes its place at once. A share of the players stop
reading their terminal once in a game (--stop-reading). Every --report-every seconds a line
of figures goes to standard output; at the end a JSON summary goes to --summary.

Only the standard library: the players are one process with one selector loop.
"""

import argparse
import errno
import fcntl
import heapq
import itertools
import json
import os
import random
import re
import selectors
import signal
import struct
import subprocess
import sys
import termios
import time

ANSI = re.compile(rb"\x1b\[[0-9;?<>=]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()*+].|\x1b.")
TITLE = b"Play with others"
PERMANENT = ("No speed limit", "Speed limit 100", "Speed limit 40")
GAME_KEYS = [b"h", b"l", b"j", b"k", b"z", b"x", b"\x1b[D", b"\x1b[C", b"\x1b[B", b"\x1b[A"]
WORDS = ["hello", "gg", "nice", "again?", "who is winning", "lag?", "one more", "wait",
         "ok", "ready", "\u00e9t\u00e9", "\u4f60\u597d", "\U0001f600 smile"]
ENDS = ["term", "kill", "close", "quit"]


def now():
    return time.monotonic()


class Stats:
    def __init__(self):
        self.started = 0
        self.titles = 0
        self.games = 0
        self.no_permanent_game = 0  # joined a bots' game: no permanent one was listed
        self.title_times = []  # seconds from spawn to the title
        self.failed_title = 0  # no title within the deadline
        self.refusals = {}  # lines of "quadrel: ..." seen before the title
        self.ends = {k: 0 for k in ENDS}
        self.ended_by_server = 0  # ssh ended before its life was over
        self.server_lines = {}  # "quadrel: ..." lines from the server, by text
        self.chats = 0
        self.pastes = 0
        self.paste_bytes = 0
        self.resizes = 0
        self.keys = 0
        self.stuck = 0  # players that stopped reading
        self.bytes_read = 0
        self.exit_codes = {}
        self.last_words = []  # the last text of a few sessions the server ended

    def summary(self):
        t = sorted(self.title_times)
        pct = lambda p: round(t[min(len(t) - 1, int(p * len(t)))], 3) if t else None
        d = dict(self.__dict__)
        del d["title_times"]
        d["title_seconds"] = {"n": len(t), "p50": pct(0.5), "p90": pct(0.9), "p99": pct(0.99),
                              "max": round(t[-1], 3) if t else None}
        return d


class Player:
    def __init__(self, slot, args, stats, sel, timers):
        self.slot = slot
        self.args = args
        self.stats = stats
        self.sel = sel
        self.timers = timers
        self.proc = None
        self.master = -1
        self.generation = 0
        self.ending = False

    # --- life ---------------------------------------------------------------------------
    def spawn(self):
        a = self.args
        self.generation += 1
        self.state = "login"
        self.list_tries = 0
        self.tail = b""
        self.reading = True
        self.spawned = now()
        self.cols, self.rows = random.choice([(80, 24), (100, 32), (120, 40), (200, 60)])
        self.life = random.uniform(a.life_min, a.life_max)
        self.stuck = random.random() < a.stop_reading
        source = "127.0.1.%d" % (self.slot % a.sources + 1)
        user = "p%d_%d" % (self.slot, self.generation)
        cmd = [a.ssh, "-F", "/dev/null", "-tt", "-p", str(a.port), "-b", source,
               "-o", "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null",
               "-o", "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR",
               "-o", "ConnectTimeout=30", "-o", "PasswordAuthentication=no"]
        if a.keys and self.slot % 4 == 0:
            cmd += ["-o", "IdentitiesOnly=yes", "-i", os.path.join(a.keys, "key%d" % (self.slot % 50))]
        else:
            cmd += ["-o", "PubkeyAuthentication=no"]
        cmd.append("%s@%s" % (user, a.host))
        master, slave = os.openpty()
        self.set_size(master)
        env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
        env["TERM"] = "xterm-256color"

        def child():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     preexec_fn=child, close_fds=True)
        os.close(slave)
        os.set_blocking(master, False)
        self.master = master
        self.sel.register(master, selectors.EVENT_READ, self)
        self.stats.started += 1
        self.at(self.args.title_deadline, self.title_deadline)
        self.at(self.life, self.end)

    def at(self, delay, fn):
        heapq.heappush(self.timers, (now() + delay, next(order), self.generation, self, fn))

    def set_size(self, fd):
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", self.rows, self.cols, 0, 0))

    def write(self, data):
        if self.master < 0:
            return
        try:
            os.write(self.master, data)
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.EIO):
                raise

    def close_master(self):
        if self.master >= 0:
            if self.reading:
                self.sel.unregister(self.master)
            os.close(self.master)
            self.master = -1

    def reap(self, how):
        """Ends this life's ssh (unless it has ended) without waiting; finish() follows."""
        if self.proc is None or self.ending:
            return
        self.ending = True
        self.generation += 1  # drops this life's timers
        if how in self.stats.ends:
            self.stats.ends[how] += 1
        if self.proc.poll() is None:
            if how == "kill":
                self.proc.kill()
            elif how == "close":
                self.close_master()
            elif how == "quit":
                self.write(b"\x03")
            elif how == "term":
                self.proc.terminate()
        self.ending_since = now()
        self.at(0.05, self.finish)

    def finish(self):
        if self.proc.poll() is None:
            # A player that stopped reading may keep its ssh blocked on the terminal.
            if now() - self.ending_since > 15:
                self.proc.kill()
            self.at(0.2, self.finish)
            return
        self.close_master()
        code = self.proc.returncode
        self.stats.exit_codes[str(code)] = self.stats.exit_codes.get(str(code), 0) + 1
        self.proc = None
        self.ending = False
        self.generation += 1
        if not stopping:
            self.at(random.uniform(0.1, 2.0), self.spawn)

    # --- events -------------------------------------------------------------------------
    def readable(self):
        try:
            data = os.read(self.master, 65536)
        except OSError as e:
            if e.errno == errno.EAGAIN:
                return
            data = b""
        if not data:  # ssh has ended: the server ended the session
            if not self.ending:
                self.stats.ended_by_server += 1
                if len(self.stats.last_words) < 20:
                    words = ANSI.sub(b"", self.tail)[-400:].decode("utf-8", "replace")
                    self.stats.last_words.append(" ".join(words.split()))
                self.reap("server")
            else:
                self.close_master()
            return
        self.stats.bytes_read += len(data)
        self.tail = (self.tail + data)[-32768:]
        text = ANSI.sub(b"", self.tail)
        for line in re.findall(rb"quadrel: [^\r\n]{1,120}", text):
            key = line.decode("utf-8", "replace")
            bucket = self.stats.refusals if self.state == "login" else self.stats.server_lines
            bucket[key] = bucket.get(key, 0) + 1
            self.tail = b""
        if self.state == "login" and TITLE in text:
            self.state = "title"
            self.stats.titles += 1
            self.stats.title_times.append(now() - self.spawned)
            self.tail = b""
            self.at(random.uniform(0.3, 1.5), self.open_list)
        elif self.state == "list" and re.search(rb"\d+ games?\b", text):
            self.choose_game(text.decode("utf-8", "replace"))

    def choose_game(self, text):
        """One of the permanent games if the list shows one (the bots' games fill up). The
        rows are read from the first frame that lists them, drawn over empty rows."""
        # "Finding games..." becomes "Found N games": only the cells that change are drawn.
        found = list(re.finditer(r"\d+ games?\b", text))[-1]
        rows = text[found.end():].split("\n")[1:]
        rows = [r.strip() for r in rows if r.strip()]
        if any(r.startswith("Game") and r.endswith("Players") for r in rows):
            rows = rows[[i for i, r in enumerate(rows) if r.endswith("Players")][0] + 1:]
        rows = [r for r in rows if not r.startswith(("New Game", "Refresh", "Previous"))]
        picks = [i for i, r in enumerate(rows) if r.startswith(PERMANENT)]
        self.tail = b""
        self.state = "game"
        # Most players first: a permanent game not among the rows shown has none yet, and
        # then sorts last but for the bots' games that nobody has joined either.
        last = int(found.group(0).split()[0]) - 1
        self.write(b"j" * (random.choice(picks) if picks else last) + b"\r")
        self.stats.games += 1
        if not picks:
            self.stats.no_permanent_game += 1
        self.at(random.uniform(0.5, 2.0), self.act)
        if self.stuck:
            self.at(random.uniform(2, 10), self.stop_reading)

    def title_deadline(self):
        if self.state == "login":
            self.stats.failed_title += 1
            self.reap("kill")

    def open_list(self):
        self.state = "list"
        self.tail = b""
        self.write(b"\r")

    def stop_reading(self):
        if self.reading and self.master >= 0:
            self.sel.unregister(self.master)
            self.reading = False
            self.stats.stuck += 1

    def act(self):
        r = random.random()
        if r < 0.08:
            self.stats.chats += 1
            self.write(b"\r" + random.choice(WORDS).encode() + b" " + str(random.randint(0, 999)).encode() + b"\r")
        elif r < 0.10:
            size = random.randint(2048, self.args.paste_max)
            self.stats.pastes += 1
            self.stats.paste_bytes += size
            self.write(bytes(random.choice(b"abcdefgmnopqrstuvwy ") for _ in range(size)))
        elif r < 0.14:
            self.stats.resizes += 1
            if random.random() < 0.1:
                self.cols, self.rows = random.choice([(3000, 1000), (600, 250), (20, 5)])
            else:
                self.cols, self.rows = random.randint(60, 220), random.randint(20, 70)
            if self.master >= 0:
                self.set_size(self.master)
        else:
            self.stats.keys += 1
            self.write(random.choice(GAME_KEYS))
        self.at(random.uniform(0.2, 2.0), self.act)

    def end(self):
        self.reap(random.choice(ENDS))


stopping = False
order = itertools.count()


def main():
    global stopping
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--sessions", type=int, default=200)
    p.add_argument("--duration", type=float, default=1800)
    p.add_argument("--ramp", type=float, default=60, help="seconds over which the players arrive")
    p.add_argument("--sources", type=int, default=50, help="loopback source addresses 127.0.1.N")
    p.add_argument("--keys", default="", help="directory with key0..key49 (ssh-keygen); a quarter use one")
    p.add_argument("--life-min", type=float, default=30)
    p.add_argument("--life-max", type=float, default=240)
    p.add_argument("--stop-reading", type=float, default=0.1)
    p.add_argument("--paste-max", type=int, default=16384)
    p.add_argument("--title-deadline", type=float, default=60)
    p.add_argument("--report-every", type=float, default=60)
    p.add_argument("--summary", default="")
    p.add_argument("--ssh", default="ssh")
    p.add_argument("--seed", type=int, default=None)
    args = p.parse_args()
    random.seed(args.seed)

    def on_signal(*_):
        global stopping
        stopping = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    stats = Stats()
    sel = selectors.DefaultSelector()
    timers = []
    players = [Player(i, args, stats, sel, timers) for i in range(args.sessions)]
    for pl in players:
        heapq.heappush(timers, (now() + random.uniform(0, args.ramp), next(order), 0, pl, pl.spawn))
    start = now()
    next_report = start + args.report_every
    while not stopping and now() - start < args.duration:
        timeout = 1.0
        if timers:
            timeout = max(0.0, min(timeout, timers[0][0] - now()))
        for key, _ in sel.select(timeout):
            key.data.readable()
        t = now()
        while timers and timers[0][0] <= t:
            _, _, gen, pl, fn = heapq.heappop(timers)
            if gen == pl.generation:
                fn()
        if t >= next_report:
            next_report += args.report_every
            alive = sum(1 for pl in players if pl.proc is not None and pl.proc.poll() is None)
            print("%6.0f s: %d ssh running, started %d, titles %d, games %d, failed %d, "
                  "ended by server %d, stuck %d" % (t - start, alive, stats.started, stats.titles,
                                                    stats.games, stats.failed_title,
                                                    stats.ended_by_server, stats.stuck), flush=True)
    stopping = True
    for pl in players:
        pl.reap("term")
    deadline = now() + 30
    while any(pl.proc is not None for pl in players) and now() < deadline:
        for key, _ in sel.select(0.05):
            key.data.readable()
        t = now()
        while timers and timers[0][0] <= t:
            _, _, gen, pl, fn = heapq.heappop(timers)
            if gen == pl.generation and fn == pl.finish:
                fn()
    for pl in players:
        if pl.proc is not None:
            pl.proc.kill()
            pl.proc.wait()
    s = stats.summary()
    print(json.dumps(s, indent=1, sort_keys=True), flush=True)
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump(s, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
