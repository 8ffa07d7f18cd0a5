#!/usr/bin/env python3
"""Time from exec to the first full frame of the client, on a pty of 100x30 (no tmux)."""
import fcntl, os, pty, select, struct, sys, tempfile, termios, time

def once(client):
    d = tempfile.mkdtemp(prefix="ff")
    cfg = os.path.join(d, "config.yaml")
    open(cfg, "w").write("name: probe\n")
    t0 = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(sys.stdout.fileno(), termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        os.environ.update(TERM="xterm-256color", COLORTERM="truecolor", HOME=d)
        os.execv(client, [client, "--config", cfg])
    buf = b""
    first = None
    deadline = t0 + 10
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.5)
        if not r:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        buf += chunk
        # The first full frame: the clear, then the title's menu text.
        i = buf.find(b"\x1b[2J")
        if i >= 0 and b"Practice" in buf[i:]:
            first = time.monotonic()
            break
    os.kill(pid, 15)
    os.waitpid(pid, 0)
    return None if first is None else (first - t0) * 1000

client = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
ts = sorted(t for t in (once(client) for _ in range(runs)) if t is not None)
print("first frame, ms: min %.1f median %.1f max %.1f (%d runs)" % (ts[0], ts[len(ts)//2], ts[-1], len(ts)))
