"""Whether a process the tests started still runs."""


def alive(pid: int) -> bool:
    """Whether pid runs (a zombie, gone but not reaped by whoever adopted it, does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
