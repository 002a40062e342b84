"""The secrets of a store URL: every password the PostgreSQL client library would take from it,
and the URL as messages show it (the tool reads URLs by the same rule, in src/store/url.cc).

The user part is read wider than the client library reads it (from the first ``:`` after the
scheme to the last ``@``), so that a password mistyped with an unescaped delimiter is hidden
whole; such a URL is refused, since the library would take a different password, host or
database from it. Query parameters are read as the library reads them: split at ``&``, each a
name and a value at its only ``=``, both percent-decoded, a password where the decoded name is
``password`` or ``sslpassword``. Whatever could make that reading uncertain is refused.
"""

from __future__ import annotations

import dataclasses
import re

HIDDEN = "***"
# The connection options whose values are passwords: the server's, and the TLS client key's.
_PASSWORD_OPTIONS = ("password", "sslpassword")
# What the user part may not hold unescaped when it holds a password.
_USER_PART_DELIMITERS = re.compile(r"[/?#@]")
_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")
_OPTION_NAME = re.compile(r"^[a-z0-9_]+$")
_ESCAPE = re.compile(r"%([0-9A-Fa-f]{2})")


@dataclasses.dataclass
class UrlSecrets:
    shown: str  # the URL with every password (and every unreadable parameter) as ***
    secrets: list[str]  # each password as written and as decoded, longest first: never shown
    refusal: str  # why the URL cannot be used safely; empty when it can


def _decoded(text: str) -> str | None:
    """The text percent-decoded as the client library decodes it (its bytes as UTF-8, others
    kept as the library would pass them on); None for a ``%`` without two hexadecimal digits
    after it, or a ``%00``, both of which the library refuses, quoting the text."""
    raw = text.encode("utf-8", "surrogateescape")
    out = bytearray()
    k = 0
    while k < len(raw):
        if raw[k:k + 1] != b"%":
            out += raw[k:k + 1]
            k += 1
            continue
        m = _ESCAPE.match(raw[k:k + 3].decode("ascii", "replace"))
        if m is None or m.group(1) == "00":
            return None
        out.append(int(m.group(1), 16))
        k += 3
    return out.decode("utf-8", "surrogateescape")


def _brackets_balanced(hosts: str) -> bool:
    """Whether the hosts' square brackets pair up, none inside another."""
    open_ = False
    for c in hosts:
        if c == "[":
            if open_:
                return False
            open_ = True
        elif c == "]":
            if not open_:
                return False
            open_ = False
    return not open_


def url_secrets(url: str) -> UrlSecrets:
    """The secrets of a URL of any scheme but sqlite (a plain path or a sqlite:// URL has
    none)."""
    m = _SCHEME.match(url)
    if not m or m.group(1).lower() == "sqlite":
        return UrlSecrets(url, [], "")
    refusals: list[str] = []
    hidden: list[tuple[int, int]] = []
    secrets: list[str] = []

    def password(begin: int, end: int) -> None:
        hidden.append((begin, end))
        raw = url[begin:end]
        if not raw:
            return
        secrets.append(raw)
        plain = _decoded(raw)
        if plain is None:
            refusals.append("a password holds a % without two hexadecimal digits after it, "
                            "or a %00")
        elif plain:
            secrets.append(plain)

    start = m.end()
    hosts = start
    at = url.rfind("@")
    colon = url.find(":", start)
    if at >= start and 0 <= colon < at:
        if _USER_PART_DELIMITERS.search(url, start, at):
            refusals.append("the user name and password must percent-encode / ? # @ "
                            "(%2F %3F %23 %40)")
        password(colon + 1, at)
        hosts = at + 1
    ends = [k for k in (url.find("/", hosts), url.find("?", hosts)) if k >= 0]
    if not _brackets_balanced(url[hosts:min(ends, default=len(url))]):
        refusals.append("an IPv6 host's [ ] do not pair up")
    query = url.find("?", hosts)
    if 0 <= query < len(url) - 1:
        k = query + 1
        while True:
            end = url.find("&", k)
            end = len(url) if end < 0 else end
            parameter = url[k:end]
            equals = parameter.find("=")
            name = _decoded(parameter[:equals]) if equals >= 0 else None
            if equals < 0:
                if parameter:
                    hidden.append((k, end))
                refusals.append("a query parameter without its name=value")
            elif name is None or not _OPTION_NAME.match(name):
                hidden.append((k, end))
                refusals.append("a query parameter's name is not a connection option "
                                "(lower-case letters, digits and _)")
            else:
                if name in _PASSWORD_OPTIONS:
                    password(k + equals + 1, end)
                if "=" in parameter[equals + 1:]:
                    refusals.append("a query parameter's value holds an unescaped = (%3D)")
            if end == len(url):
                break
            k = end + 1
    shown = url
    for begin, end in sorted(hidden, reverse=True):
        shown = shown[:begin] + HIDDEN + shown[end:]
    unique = sorted(set(secrets), key=len, reverse=True)
    return UrlSecrets(shown, unique, refusals[0] if refusals else "")


def redact(url: str) -> str:
    """The URL with every password the PostgreSQL client library would take from it replaced by
    ``***``."""
    return url_secrets(url).shown


def scrub(text: str, url: str, secrets: UrlSecrets) -> str:
    """The text with the URL put as shown and every password replaced by ``***``: what the
    client library says may quote the URL, or parts of it."""
    text = text.replace(url, secrets.shown)
    for secret in secrets.secrets:
        text = text.replace(secret, HIDDEN)
    return text
