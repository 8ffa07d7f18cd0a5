#!/usr/bin/python3
"""Runs a program under the system call rules that systemd builds for the example unit's
SystemCallFilter (each of its lines), SystemCallArchitectures=native,
MemoryDenyWriteExecute, LockPersonality, RestrictNamespaces, RestrictRealtime, and the
system calls that ProtectClock, ProtectKernelModules, ProtectKernelLogs and ProtectHostname
take away; with NoNewPrivileges. For machines where systemd cannot start the unit itself
(scripts/check_unit.sh sets the user, capabilities, umask and /proc around it). Needs
python3-seccomp.

usage: unit_sandbox.py UNIT_FILE PROGRAM ARGS...
"""
import errno
import os
import re
import subprocess
import sys

import seccomp


def expand(group, seen=None):
    """The system calls of a systemd group, its nested groups included."""
    seen = set() if seen is None else seen
    out = set()
    text = subprocess.run(["systemd-analyze", "syscall-filter", group],
                          capture_output=True, text=True, check=True).stdout
    for line in text.splitlines()[1:]:
        name = line.strip()
        if not name or name.startswith("#"):
            continue
        if name.startswith("@"):
            if name not in seen:
                seen.add(name)
                out |= expand(name, seen)
        else:
            out.add(name)
    return out


# The unit's SystemCallFilter= lines: each adds groups or calls to the allow list.
allowed = set()
with open(sys.argv[1]) as unit:
    for line in unit:
        m = re.match(r"^SystemCallFilter=(.*)$", line.strip())
        for item in (m.group(1).split() if m else []):
            allowed |= expand(item) if item.startswith("@") else {item}
if not allowed:
    sys.exit("unit_sandbox: %s has no SystemCallFilter= line" % sys.argv[1])
# What the other settings take away again (systemd removes them from the allow list).
for group in ["@clock", "@module", "@raw-io", "@reboot", "@swap", "@obsolete", "@cpu-emulation",
              "@debug", "@mount"]:
    allowed -= expand(group)
allowed -= {"syslog", "sethostname", "setdomainname", "init_module", "finit_module",
            "delete_module"}

# SystemCallArchitectures=native: the filter is for this architecture only, others killed.
f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
unknown = []
conditional = {"mmap", "mprotect", "pkey_mprotect", "shmat", "personality", "clone", "unshare",
               "setns", "sched_setscheduler", "sched_setattr", "clone3"}
for name in sorted(allowed - conditional):
    try:
        f.add_rule(seccomp.ALLOW, name)
    except (RuntimeError, ValueError, OSError):
        unknown.append(name)

# The calls allowed only under conditions, as systemd builds them.
PROT_WRITE, PROT_EXEC = 0x2, 0x4
SHM_EXEC = 0o100000
A = seccomp.Arg
EQ, MASKED_EQ = seccomp.EQ, seccomp.MASKED_EQ
# MemoryDenyWriteExecute
f.add_rule(seccomp.ALLOW, "mmap", A(2, MASKED_EQ, PROT_WRITE | PROT_EXEC, 0))
f.add_rule(seccomp.ALLOW, "mmap", A(2, MASKED_EQ, PROT_WRITE | PROT_EXEC, PROT_WRITE))
f.add_rule(seccomp.ALLOW, "mmap", A(2, MASKED_EQ, PROT_WRITE | PROT_EXEC, PROT_EXEC))
f.add_rule(seccomp.ERRNO(errno.EPERM), "mmap",
           A(2, MASKED_EQ, PROT_WRITE | PROT_EXEC, PROT_WRITE | PROT_EXEC))
for name in ["mprotect", "pkey_mprotect"]:
    f.add_rule(seccomp.ALLOW, name, A(2, MASKED_EQ, PROT_EXEC, 0))
    f.add_rule(seccomp.ERRNO(errno.EPERM), name, A(2, MASKED_EQ, PROT_EXEC, PROT_EXEC))
f.add_rule(seccomp.ALLOW, "shmat", A(2, MASKED_EQ, SHM_EXEC, 0))
f.add_rule(seccomp.ERRNO(errno.EPERM), "shmat", A(2, MASKED_EQ, SHM_EXEC, SHM_EXEC))
# LockPersonality: only the current persona (PER_LINUX) or the query.
f.add_rule(seccomp.ALLOW, "personality", A(0, EQ, 0))
f.add_rule(seccomp.ALLOW, "personality", A(0, EQ, 0xFFFFFFFF))
# RestrictNamespaces: clone without any namespace flag; no unshare or setns of namespaces.
NS = 0x00020000 | 0x04000000 | 0x08000000 | 0x10000000 | 0x20000000 | 0x40000000 | 0x02000000 | 0x00000080
f.add_rule(seccomp.ALLOW, "clone", A(0, MASKED_EQ, NS, 0))
f.add_rule(seccomp.ERRNO(errno.EPERM), "unshare")
f.add_rule(seccomp.ERRNO(errno.EPERM), "setns")
# RestrictRealtime: no SCHED_FIFO (1), SCHED_RR (2), SCHED_DEADLINE (6).
f.add_rule(seccomp.ALLOW, "sched_setscheduler", A(1, EQ, 0))
f.add_rule(seccomp.ALLOW, "sched_setscheduler", A(1, EQ, 3))
f.add_rule(seccomp.ALLOW, "sched_setscheduler", A(1, EQ, 5))
f.add_rule(seccomp.ERRNO(errno.EPERM), "sched_setattr")
# clone3 cannot be inspected: systemd answers it with ENOSYS, so libc falls back to clone.
f.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")

f.set_attr(seccomp.Attr.CTL_NNP, 1)  # NoNewPrivileges
print("unit_sandbox: %d calls allowed (%d unknown to libseccomp here)" % (len(allowed), len(unknown)),
      file=sys.stderr, flush=True)
f.load()
os.execv(sys.argv[2], sys.argv[2:])
