# Helpers of the Python tools (bench-reload, bench-reload-compare.py), and of
# the shell ones through tools/lib.sh:
#   python3 tools/toolslib.py free-ports N    prints N free ports on one line
import random
import socket
import sys


def free_ports(n):
    """n distinct ports, free now, below the kernel's ephemeral range (sites
    listen on 0.0.0.0), picked in one go so that no two uses share a port."""
    got = []
    while len(got) < n:
        p = random.randint(20000, 32000)
        if p in got:
            continue
        s = socket.socket()
        try:
            s.bind(("0.0.0.0", p))
            got.append(p)
        except OSError:
            pass
        finally:
            s.close()
    return got


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "free-ports":
        sys.exit("usage: toolslib.py free-ports N")
    print(*free_ports(int(sys.argv[2])))
