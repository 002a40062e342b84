"""What the report modules (``tavro.eval``, ``tavro.realism``, ``tavro.scale``) and the
gallery files share: the progress line, the worker count, the figure, the percent form and the image size argument."""

from __future__ import annotations

import argparse
import os
import sys
import time


class _Progress:
    """A progress line on standard error: rewritten in place on a terminal, else one line
    every few seconds, each headed by the name of the program that prints it."""

    def __init__(self, what: str, total: int, enabled: bool, program: str = "tavro.eval") -> None:
        self.what, self.total, self.done = what, total, 0
        self.program = program
        self.enabled = enabled and total > 0
        self.tty = sys.stderr.isatty()
        self.last = time.monotonic()
        if self.enabled and not self.tty:
            print(f"{program}: {what}: {total} to do", file=sys.stderr, flush=True)

    def step(self, n: int = 1) -> None:
        self.done += n
        if not self.enabled:
            return
        now = time.monotonic()
        if self.tty:
            if now - self.last > 0.1 or self.done == self.total:
                print(f"\r{self.program}: {self.what}: {self.done} / {self.total}", end="",
                      file=sys.stderr, flush=True)
                self.last = now
        elif now - self.last > 5.0 and self.done < self.total:
            print(f"{self.program}: {self.what}: {self.done} / {self.total}", file=sys.stderr, flush=True)
            self.last = now

    def close(self) -> None:
        if not self.enabled:
            return
        if self.tty:
            print(file=sys.stderr, flush=True)
        else:
            print(f"{self.program}: {self.what}: {self.done} / {self.total} done", file=sys.stderr,
                  flush=True)


def _workers(threads: int) -> int:
    return threads if threads > 0 else (os.cpu_count() or 1)


def _figure(width: float, height: float, dpi: int = 100):
    from matplotlib.figure import Figure  # no pyplot: no global state, safe in any thread

    return Figure(figsize=(width, height), dpi=dpi)


def _percent(x: float) -> str:
    return f"{100 * x:.2f} %"


def _size(text: str) -> tuple[int, int]:
    """An image size WxH given on a command line."""
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size WxH: {text!r}") from None
    return w, h
