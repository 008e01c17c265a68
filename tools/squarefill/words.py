"""Counts as the console says them: "1 run", "2 runs"."""


def counted(number: int, noun: str) -> str:
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"
