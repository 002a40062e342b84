"""The exception the tavro package raises for failures the library reports with a code."""

from __future__ import annotations


class TavroError(Exception):
    """A failure reported by the library, with its result code.

    ``code`` is the library's code: for an extraction, the code of ``FP_GetISOminutiaEx``
    (-10 unsupported image size, -11 no finger, -3 out of memory, other negative values: too few
    minutiae); for
    a template the reader refuses, the reader outcome (-1 not a template, -2 unknown layout,
    -3 shorter than its header declares).
    """

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code

    def __reduce__(self):  # kept whole when pickled (to another process or a worker)
        return (type(self), (str(self), self.code))

    def __repr__(self) -> str:
        return f"TavroError({str(self)!r}, code={self.code})"
