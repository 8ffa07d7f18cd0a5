#!/usr/bin/env python3
"""An example quadrel bot: joins a game on a quadrel-server and plays it.

Written from docs/protocol.md alone, with the Python standard library only. It deals the
same pieces as every other player (the seeded bag of the protocol document), moves each
piece a step at a time towards a place chosen by a simple heuristic, hard-drops it, clears
rows, sends and receives garbage, reports its playfield every 850 ms, answers pings and
chats once per match. In a game with a speed limit (the answer to its join names the
game and its limits) it holds each piece back as long as a landing would pass the limit.

    quadrel_bot.py --connect localhost:1984 --name bot
    quadrel_bot.py --connect /run/quadrel/quadrel.sock --new-game "Bots only" --matches 3

Exit status: 0 after the asked number of matches (or when the server ends the link after
at least one), 1 on a time-out or a refused join, 2 on a bad option.
"""

import argparse
import json
import selectors
import socket
import sys
import time

WIDTH, HEIGHT, BUFFER = 10, 20, 4
ROWS = HEIGHT + BUFFER
SEND_PERIOD = 0.85  # seconds between two reports of the playfield
GARBAGE_GRACE = 1.5  # received garbage rises after this long
MAX_LINE = 65535

# Wire codes.
DISCONNECT, PING, PONG, NICKNAME, MESSAGE = 1, 2, 3, 4, 5
JOIN_GAME, QUIT_GAME, UPDATE_GAME, START_GAME, GAME_OVER = 7, 8, 9, 10, 11
UPDATE_MATRIX, SEND_GARBAGE, RECEIVE_GARBAGE, STATS, LIST_GAMES = 12, 13, 14, 15, 16

# The seven shapes in the bag's starting order, each with its solid cell code.
SHAPES = [
    ([(1, 0), (2, 0), (1, 1), (0, 0)], 13),  # T
    ([(1, 1), (1, 0), (2, 1), (0, 0)], 14),  # S
    ([(0, 0), (1, 0), (0, 1), (2, 0)], 9),   # J
    ([(0, 0), (1, 0), (0, 1), (1, 1)], 12),  # O
    ([(1, 0), (2, 0), (1, 1), (0, 1)], 11),  # Z
    ([(2, 0), (2, 1), (1, 0), (0, 0)], 15),  # L
    ([(2, 0), (1, 0), (3, 0), (0, 0)], 10),  # I
]
GARBAGE = 1

MASK64 = (1 << 64) - 1
MASK32 = (1 << 32) - 1
SEED_STREAM = 0x7175616472656C


class Pcg32:
    """PCG32 (XSH-RR output, 64-bit LCG state) with its published seeding."""

    MULT = 6364136223846793005

    def __init__(self, initstate, initseq):
        self.state = 0
        self.inc = ((initseq << 1) | 1) & MASK64
        self.next()
        self.state = (self.state + initstate) & MASK64
        self.next()

    @classmethod
    def from_seed(cls, seed):
        return cls(seed & MASK64, SEED_STREAM)

    def next(self):
        old = self.state
        self.state = (old * self.MULT + self.inc) & MASK64
        xorshifted = (((old >> 18) ^ old) >> 27) & MASK32
        rot = old >> 59
        return ((xorshifted >> rot) | (xorshifted << ((-rot) & 31))) & MASK32

    def bounded(self, bound):
        if bound <= 0:
            return 0
        threshold = ((1 << 32) - bound) % bound
        while True:
            r = self.next()
            if r >= threshold:
                return r % bound


class Bag:
    """Deals shape indices in shuffled cycles of seven, and garbage hole columns."""

    def __init__(self, seed):
        self.pieces = Pcg32.from_seed(seed)
        self.holes = Pcg32.from_seed(seed)
        self.cycle = []
        self.shuffle()

    def shuffle(self):
        self.cycle = list(range(len(SHAPES)))
        for k in range(len(self.cycle) - 1, 0, -1):
            j = self.pieces.bounded(k + 1)
            self.cycle[k], self.cycle[j] = self.cycle[j], self.cycle[k]
        self.i = 0

    def take(self):
        shape = self.cycle[self.i]
        self.i += 1
        if self.i == len(self.cycle):
            self.shuffle()
        return shape

    def hole(self):
        return self.holes.bounded(WIDTH)


def rotations(points):
    """The shape's four quarter turns clockwise, each moved to the origin."""
    out = [points]
    for _ in range(3):
        turned = [(y, -x) for x, y in out[-1]]
        mx = min(x for x, _ in turned)
        my = min(y for _, y in turned)
        out.append([(x - mx, y - my) for x, y in turned])
    return out


class Field:
    """The bot's own playfield: cells row 0 (bottom) first, each row from column 0."""

    def __init__(self):
        self.cells = [0] * (WIDTH * ROWS)

    def fits(self, shape, x, y):
        for dx, dy in shape:
            cx, cy = x + dx, y + dy
            if not (0 <= cx < WIDTH and 0 <= cy < ROWS) or self.cells[cy * WIDTH + cx]:
                return False
        return True

    def drop_row(self, shape, x, y):
        while y > 0 and self.fits(shape, x, y - 1):
            y -= 1
        return y

    def place(self, shape, x, y, code):
        for dx, dy in shape:
            self.cells[(y + dy) * WIDTH + x + dx] = code

    def clear_rows(self):
        rows = [self.cells[r * WIDTH:(r + 1) * WIDTH] for r in range(ROWS - 1)]
        kept = [row for row in rows if not all(row)]
        cleared = len(rows) - len(kept)
        kept += [[0] * WIDTH for _ in range(cleared)]
        self.cells = [c for row in kept for c in row] + self.cells[(ROWS - 1) * WIDTH:]
        return cleared

    def add_garbage(self, hole):
        """Pushes everything up one row and fills the bottom row but its hole. False when a
        cell is pushed out of the top."""
        if any(self.cells[(ROWS - 1) * WIDTH:]):
            return False
        self.cells = [0 if x == hole else GARBAGE for x in range(WIDTH)] + \
            self.cells[:(ROWS - 1) * WIDTH]
        return True

    def heights(self):
        out = []
        for x in range(WIDTH):
            h = 0
            for y in range(ROWS - 1, -1, -1):
                if self.cells[y * WIDTH + x]:
                    h = y + 1
                    break
            out.append(h)
        return out

    def holes(self):
        n = 0
        for x in range(WIDTH):
            seen = False
            for y in range(ROWS - 1, -1, -1):
                if self.cells[y * WIDTH + x]:
                    seen = True
                elif seen:
                    n += 1
        return n


def spawn(field, shape):
    """Column W/2 - w/2 and the first free row from the top of the visible field up."""
    w = max(x for x, _ in shape) + 1
    x = WIDTH // 2 - w // 2
    for y in range(HEIGHT, ROWS - 1):
        if field.fits(shape, x, y):
            return x, y
    return None


def best_place(field, turns):
    """(rotation, column) with the best heuristic score after a hard drop."""
    best, best_score = (0, 0), None
    for r, shape in enumerate(turns):
        w = max(x for x, _ in shape) + 1
        for x in range(0, WIDTH - w + 1):
            if not field.fits(shape, x, HEIGHT):
                continue
            trial = Field()
            trial.cells = list(field.cells)
            trial.place(shape, x, trial.drop_row(shape, x, HEIGHT), 1)
            lines = trial.clear_rows()
            hs = trial.heights()
            score = (lines * 8 - sum(hs) * 0.5 - trial.holes() * 3.5 - max(hs) * 0.5
                     - sum(abs(a - b) for a, b in zip(hs, hs[1:])) * 0.35)
            if best_score is None or score > best_score:
                best, best_score = (r, x), score
    return best


def fibonacci(n):
    return n if n < 2 else fibonacci(n - 2) + fibonacci(n - 1)


class Player:
    """One match on the bot's side: the field, the falling piece, combo, speed, garbage."""

    def __init__(self, seed, name, give_up_after):
        self.bag = Bag(seed)
        self.field = Field()
        self.name = name
        self.give_up_after = give_up_after
        self.pieces = 0
        self.lines = 0
        self.combo, self.combo_end = 0, 0.0
        self.lands = []
        self.speed = 0
        self.pending, self.pending_time, self.next_rise = 0, 0.0, 0.0  # garbage rows due
        self.garbage_sent = self.garbage_received = 0
        self.over = False
        self.piece = None
        self.speed_limit = 0  # of the game, from the answer to the join; 0 for none
        self.next_piece()

    def next_piece(self):
        kind = self.bag.take()
        points, code = SHAPES[kind]
        self.turns = rotations(points)
        self.code = code
        self.rotation = 0
        where = spawn(self.field, self.turns[0])
        if where is None:
            self.over = True
            self.piece = None
            return
        self.piece = list(where)
        if self.give_up_after is not None and self.pieces >= self.give_up_after:
            self.target = (0, where[0])  # straight down from where it spawns
        else:
            self.target = best_place(self.field, self.turns)

    def step(self, now, out):
        """One action towards the target: a turn, a step sideways or the hard drop."""
        if self.over or self.piece is None:
            return
        x, y = self.piece
        want_r, want_x = self.target
        if self.rotation != want_r:
            turned = self.turns[(self.rotation + 1) % 4]
            if self.field.fits(turned, x, y):
                self.rotation = (self.rotation + 1) % 4
            else:
                self.target = (self.rotation, want_x)
            return
        if x != want_x:
            nx = x + (1 if want_x > x else -1)
            if self.field.fits(self.turns[self.rotation], nx, y):
                self.piece[0] = nx
            else:
                self.target = (want_r, x)
            return
        if not self.too_fast(now):
            self.lock(now, out)

    def too_fast(self, now):
        """Whether a landing now would take the speed past the game's speed limit."""
        lands = [t for t in self.lands if now - t <= 120] + [now]
        if not self.speed_limit or len(lands) < 2 or now <= lands[0]:
            return False
        return len(lands) * 60 / (now - lands[0]) > self.speed_limit

    def lock(self, now, out):
        shape = self.turns[self.rotation]
        x, y = self.piece
        self.field.place(shape, x, self.field.drop_row(shape, x, y), self.code)
        self.pieces += 1
        cleared = self.field.clear_rows()
        self.lines += cleared
        self.lands = [t for t in self.lands if now - t <= 120] + [now]
        if len(self.lands) >= 2:
            elapsed_ns = int((now - self.lands[0]) * 1e9)
            if elapsed_ns >= len(self.lands):
                self.speed = 60_000_000_000 // (elapsed_ns // len(self.lands))
        if cleared:
            earned = self.add_to_combo(cleared, now)
            cancel = min(earned, self.pending)
            earned -= cancel
            self.pending -= cancel
            if earned > 0:
                out(SEND_GARBAGE, {"l": earned})
        self.next_piece()

    def announce_garbage(self, rows, now):
        if self.pending == 0:
            self.pending_time = now + GARBAGE_GRACE
        self.pending += max(rows, 0)

    def add_to_combo(self, lines, now):
        if self.combo == 0 or self.combo_end <= now:
            self.combo, self.combo_end = 0, now
        self.combo += 1
        self.combo_end += (2.4 + 1.2 * lines) / 2 ** (self.combo - 1)
        if self.combo == 1:
            bonus = 0
        elif self.combo >= 4:
            bonus = fibonacci(min(self.combo - 3, 7))
        else:
            bonus = 1
        return bonus + (lines - 1 if lines >= 2 else 0)

    def raise_garbage(self, now):
        """After the grace period, one pending row every 500 ms, lifting the piece."""
        if self.over or self.pending == 0 or now < self.pending_time or now < self.next_rise:
            return
        self.next_rise = now + 0.5
        self.pending -= 1
        if not self.field.add_garbage(self.bag.hole()):
            self.over = True
            return
        if self.piece is not None:
            shape = self.turns[self.rotation]
            x, y = self.piece
            while y < ROWS and not self.field.fits(shape, x, y):
                y += 1
            if y == ROWS:
                self.over = True
            else:
                self.piece[1] = y

    def matrix(self):
        m = {"M": self.field.cells, "P": None, "pn": self.name}
        if self.piece is not None and not self.over:
            x, y = self.piece
            shape = self.turns[self.rotation]
            piece = {"pp": {"X": x, "Y": y}, "pm": [{"X": a, "Y": b} for a, b in shape],
                     "pg": self.code - 7, "ps": self.code}
            if self.rotation:
                piece["pr"] = self.rotation
            m["P"] = piece
        for key, value in (("mc", self.combo), ("lc", self.lines), ("sp", self.speed),
                           ("gs", self.garbage_sent), ("gr", self.garbage_received)):
            if value:
                m[key] = value
        if self.over:
            m["go"] = True
        return m


class Link:
    """One line of JSON per command over a TCP or Unix-domain stream."""

    def __init__(self, address, trace):
        if "/" in address or "\\" in address:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            target = address
        else:
            host, _, port = address.rpartition(":") if ":" in address else (address, "", "1984")
            self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            target = (host.strip("[]") or "localhost", int(port))
        self.sock.settimeout(10)
        self.sock.connect(target)
        self.sock.setblocking(False)
        self.buf = b""
        self.trace = trace
        self.closed = False

    def send(self, code, data):
        line = json.dumps({"cmd": code, "Data": data}, separators=(",", ":"))
        if self.trace:
            print("> " + line, file=sys.stderr, flush=True)
        self.sock.setblocking(True)
        try:
            self.sock.sendall(line.encode() + b"\n")
        except OSError:
            self.closed = True
        self.sock.setblocking(False)

    def leave(self):
        """Disconnect, then half-close and read until the server closes: closing a socket with
        unread data resets the connection, and the reset can swallow the Disconnect."""
        self.send(DISCONNECT, {})
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(5)
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        self.sock.close()
        self.closed = True

    def receive(self):
        """Every complete line that has arrived, decoded."""
        try:
            chunk = self.sock.recv(65536)
            if not chunk:
                self.closed = True
            self.buf += chunk
        except BlockingIOError:
            pass
        except OSError:
            self.closed = True
        out = []
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            line = line.rstrip(b"\r")
            if self.trace:
                print("< " + line.decode(errors="replace"), file=sys.stderr, flush=True)
            out.append(json.loads(line))
        if len(self.buf) > MAX_LINE:
            self.closed = True
        return out


def main():
    ap = argparse.ArgumentParser(description="An example quadrel bot.")
    ap.add_argument("--connect", default="localhost:1984",
                    help="server address host:port, or a socket path")
    ap.add_argument("--name", default="bot", help="player name")
    ap.add_argument("--game", type=int, default=0, help="game to join (0: any open game)")
    ap.add_argument("--new-game", default="", help="create a game of this name instead")
    ap.add_argument("--matches", type=int, default=1, help="matches to play before leaving")
    ap.add_argument("--step", type=float, default=0.15, help="seconds between two actions")
    ap.add_argument("--give-up-after", type=int, default=None,
                    help="after this many pieces, drop every piece straight down")
    ap.add_argument("--say", default="hello from a bot", help="chat line sent once per match")
    ap.add_argument("--timeout", type=float, default=300, help="give up after this long")
    ap.add_argument("--trace", action="store_true", help="print every line on standard error")
    ap.add_argument("--print-bag", type=int, metavar="SEED",
                    help="print the first 16 shapes and 8 holes of SEED's bag and exit")
    args = ap.parse_args()
    if args.print_bag is not None:
        bag = Bag(args.print_bag)
        shapes = [bag.take() for _ in range(16)]
        holes = [bag.hole() for _ in range(8)]
        print(" ".join(map(str, shapes)), "holes:", " ".join(map(str, holes)))
        return 0

    link = Link(args.connect, args.trace)
    sel = selectors.DefaultSelector()
    sel.register(link.sock, selectors.EVENT_READ)
    deadline = time.monotonic() + args.timeout

    def out(code, data):
        link.send(code, data)

    out(LIST_GAMES, {})
    listing = {"ID": 0}
    if args.new_game:
        listing = {"ID": 0, "n": args.new_game}
    joined = False
    me, names = None, {}
    speed_limit = 0
    player, watching = None, False
    matches, said = 0, False
    next_send = next_step = 0.0

    while time.monotonic() < deadline and not link.closed:
        now = time.monotonic()
        timeout = max(0.0, min(next_send, next_step) - now) if player else 0.5
        if sel.select(timeout):
            for msg in link.receive():
                code, data = msg.get("cmd"), msg.get("Data") or {}
                if code == PING:
                    out(PONG, {"m": data.get("m", "")} if data.get("m") else {})
                elif code == LIST_GAMES and not joined:
                    for g in data.get("g", []):
                        print("game %d: %s, %d players" % (g["ID"], g.get("n", ""), g.get("p", 0)))
                    out(JOIN_GAME, {"n": args.name, "g": args.game, "l": listing})
                    joined = True
                elif code == JOIN_GAME and data.get("p"):
                    me = data["p"]
                    game = data.get("l") or {}
                    speed_limit = game.get("sl", 0)
                    print("joined game %d (%s) as player %d" % (game.get("ID", 0), game.get("n", ""), me))
                    if speed_limit:
                        print("speed limit: %d pieces a minute" % speed_limit)
                elif code == JOIN_GAME:  # every member empty: the game was reset
                    player = None
                elif code == UPDATE_GAME:
                    names = {int(k): v for k, v in data.get("p", {}).items()}
                elif code == NICKNAME:
                    names[data.get("p", 0)] = data.get("n", "")
                elif code == MESSAGE:
                    who = data.get("p", 0)
                    prefix = "<%s> " % names.get(who, "Anonymous") if who > 0 else "* "
                    print(prefix + data.get("m", ""), flush=True)
                    if data.get("m", "").startswith("Failed to join game"):
                        return 1
                elif code == START_GAME:
                    watching = bool(data.get("st"))
                    player = Player(data.get("s", 0), args.name, args.give_up_after)
                    player.speed_limit = speed_limit
                    player.over = watching
                    said = False
                    next_send = next_step = time.monotonic()
                    print("match started, seed %d%s" % (data.get("s", 0),
                                                       " (watching)" if watching else ""))
                elif code == RECEIVE_GARBAGE and player and not player.over:
                    player.announce_garbage(data.get("l", 0), time.monotonic())
                elif code == UPDATE_MATRIX and player and me is not None:
                    mine = data.get("m", {}).get(str(me))
                    if mine:
                        player.garbage_sent = mine.get("gs", 0)
                        player.garbage_received = mine.get("gr", 0)
                elif code == GAME_OVER and data.get("w"):
                    matches += 1
                    if player:
                        print("match over, winner: %s (%d pieces, %d rows)"
                              % (data["w"], player.pieces, player.lines), flush=True)
                        player.over = True
                    if matches >= args.matches:
                        link.leave()
                        return 0
                elif code == GAME_OVER and player and data.get("p") == me:
                    player.over = True
                elif code == DISCONNECT and data.get("p") == me:
                    print("disconnected: %s" % data.get("m", ""))
                    return 0 if matches else 1
        if not player:
            continue
        now = time.monotonic()
        if now >= next_step:
            next_step = now + args.step
            if not player.over:
                was_over = player.over
                player.raise_garbage(now)
                player.step(now, out)
                if player.over and not was_over:
                    out(UPDATE_MATRIX, {"m": {"0": player.matrix()}})
                    out(GAME_OVER, {})
                    print("topped out after %d pieces" % player.pieces, flush=True)
            if not said and args.say and not watching:
                out(MESSAGE, {"m": args.say})
                said = True
        if now >= next_send:
            next_send = now + SEND_PERIOD
            if not player.over:
                out(UPDATE_MATRIX, {"m": {"0": player.matrix()}})
    print("timed out" if not link.closed else "connection closed", flush=True)
    return 0 if link.closed and matches else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (ConnectionError, socket.timeout, OSError) as e:
        print("quadrel_bot: %s" % e, file=sys.stderr)
        sys.exit(1)
