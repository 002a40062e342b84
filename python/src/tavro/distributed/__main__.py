"""The shell command of the distributed search:
``python -m tavro.distributed identify --scheduler ADDRESS PROBE (GALLERY_DIR | --store URL)
[--name NAME]``."""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import sys
import time
from pathlib import Path
from typing import Optional, Sequence

from distributed import Client

from .. import TavroError, _template_file_data, looks_like_image, read_template
from ..store._backends import redact
from ._search import Gallery


# How text output writes the characters that would act on a terminal or break a line.
_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _shown(name: object) -> str:
    """A name (an id, a file name) as text output shows it, by the tool's rule: a backslash,
    newline, carriage return and tab escaped C-style, every other control character (U+0000 to
    U+001F, U+007F, U+0080 to U+009F) as ``\\xHH`` for each byte of its UTF-8 form, and a byte
    that was not UTF-8 (a file name's, kept as a surrogate) as ``\\xHH``."""
    out = []
    for ch in str(name):
        o = ord(ch)
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif o < 0x20 or 0x7F <= o <= 0x9F:
            out.extend(f"\\x{b:02x}" for b in ch.encode("utf-8"))
        elif 0xDC80 <= o <= 0xDCFF:  # a byte that was not UTF-8, as os keeps one
            out.append(f"\\x{o - 0xDC00:02x}")
        elif 0xD800 <= o <= 0xDFFF:  # another lone surrogate: the bytes of its UTF-8-like form
            out.extend(f"\\x{b:02x}" for b in ch.encode("utf-8", "surrogatepass"))
        else:
            out.append(ch)
    return "".join(out)


def _read_probe(path: Path) -> bytes:
    data = _template_file_data(path)
    read_template(data)
    return data


def _read_gallery_dir(folder: Path) -> tuple[list[bytes], list[str], list[tuple[str, str]]]:
    """The folder's files (not its subfolders) in name order: templates as the library's file
    loads read them, images turned into records; an image whose extraction fails, or a template
    file those loads refuse, is left out and named."""
    files = sorted(p for p in folder.iterdir() if p.is_file())

    def load(p: Path) -> tuple[Optional[bytes], str]:
        try:
            return _template_file_data(p), ""
        except (TavroError, ValueError) as error:
            if looks_like_image(p):
                return None, f"extraction failed: {error}"
            return None, str(error)

    data, ids, failed = [], [], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for p, (record, why) in zip(files, pool.map(load, files)):
            if record is None:
                failed.append((p.name, why))
            else:
                data.append(record)
                ids.append(p.name)
    return data, ids, failed


def _identify_command(args: argparse.Namespace) -> int:
    def say(text: str) -> None:
        print(f"tavro.distributed: {text}", file=sys.stderr, flush=True)

    probe_path = Path(args.probe)
    sources = sum(x is not None for x in (args.gallery, args.store))
    if sources > 1 or (sources == 0 and args.name is None):
        say("error: give a gallery folder, --store URL or --name NAME (a published gallery), "
            "and only one of the folder and --store")
        return 2
    folder = Path(args.gallery) if args.gallery is not None else None
    if folder is not None and not folder.is_dir():
        say(f"error: {_shown(folder)}: not a folder")
        return 1
    try:
        probe = _read_probe(probe_path)
    except (OSError, ValueError, TavroError) as error:
        say(f"error: {_shown(probe_path)}: {_shown(error)}")
        return 1
    data: list[bytes] = []
    ids: list[str] = []
    failed: list[tuple[str, str]] = []
    if folder is not None:
        data, ids, failed = _read_gallery_dir(folder)
        for name, why in failed:
            say(f"{_shown(name)}: {_shown(why)} (left out)")
    try:
        client = Client(args.scheduler, timeout=args.connect_timeout)
    except (OSError, TimeoutError) as error:
        say(f"error: cannot reach the scheduler at {args.scheduler}: {error}")
        return 1
    with client:
        try:
            gallery = _open_gallery(client, args, data, ids, say)
            keep = gallery.name is not None  # a published gallery stays on the cluster
            try:
                for r in gallery.refused:
                    say(f"{_shown(r.id)}: refused: {r.reason} (left out)")
                for i, why in gallery.left_out:
                    say(f"{_shown(i)}: {why} (left out)")
                start = time.monotonic()
                found = gallery.identify(probe, args.top, args.level, args.rotations,
                                         timeout=args.timeout)
                seconds = time.monotonic() - start
                size, shards = len(gallery), gallery.shards
                workers = len({w for holders in gallery.placement for w in holders})
                refused, left_out = gallery.refused, gallery.left_out
            finally:
                if not keep:
                    gallery.close()
        except (RuntimeError, OSError, TimeoutError, ValueError, LookupError, TavroError) as error:
            say(f"error: {error.args[0] if isinstance(error, LookupError) else error}")
            return 1
    if args.json:
        print(json.dumps({
            "probe": str(probe_path), "level": args.level, "rotations": args.rotations,
            "gallery": size, "shards": shards, "workers": workers,
            "left_out": [{"template": n, "reason": w} for n, w in failed] +
                        [{"template": r.id, "reason": r.reason} for r in refused] +
                        [{"template": i, "reason": w} for i, w in left_out],
            "candidates": [{"rank": k + 1, "template": c.id, "score": c.score, "match": c.matched}
                           for k, c in enumerate(found)],
            "seconds": seconds}, indent=2))
    else:
        for k, c in enumerate(found):
            print(f"{k + 1:3d}  {_shown(c.id):<50} {c.score:6d}  {'match' if c.matched else 'no match'}")
        print(f"{size} comparisons on {shards} shard{'s' if shards != 1 else ''} "
              f"({workers} worker{'s' if workers != 1 else ''}) in {seconds:.3f} s")
    return 0


def _open_gallery(client: Client, args: argparse.Namespace, data: list[bytes], ids: list[str],
                  say) -> Gallery:
    """The gallery to search: the one published as ``--name`` when there is one (its store
    must be ``--store``'s, when given), else the folder scattered or the store loaded, and then
    published as ``--name`` when given."""
    if args.name is not None:
        try:
            gallery = Gallery.attach(client, args.name)
        except LookupError:
            if args.store is None:
                raise
        else:
            if args.store is not None and gallery.store != redact(args.store):
                raise ValueError(f"the gallery published as {args.name!r} holds the store "
                                 f"{gallery.store}, not {redact(args.store)}")
            if args.gallery is not None:
                raise ValueError(f"a gallery is already published as {args.name!r}")
            say(f"searching the gallery published as {args.name!r}")
            return gallery
    if args.store is not None:
        gallery = Gallery.from_store(client, args.store, args.shards, replicas=args.replicas,
                                     timeout=args.timeout)
    else:
        gallery = Gallery.scatter(client, data, ids, args.shards, replicas=args.replicas,
                                  timeout=args.timeout)
    if args.name is not None:
        gallery.publish(args.name)
        say(f"published as {args.name!r}: it stays on the cluster for later searches")
    return gallery


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tavro.distributed",
                                     description="1:N search over a gallery spread on a Dask cluster")
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("identify", help="search a gallery folder, a store or a published "
                                             "gallery for a probe")
    p.add_argument("--scheduler", required=True, help="the scheduler's address (tcp://HOST:PORT)")
    p.add_argument("probe", help="the probe: a template or an image")
    p.add_argument("gallery", nargs="?", default=None,
                   help="a folder of templates and/or images (file names are the ids)")
    p.add_argument("--store", default=None, metavar="URL",
                   help="an enrolment store (a path, sqlite:///PATH or postgresql://...): each "
                        "worker loads its shards from it")
    p.add_argument("--name", default=None,
                   help="search the gallery published under this name; when none is, publish "
                        "the one loaded under it, kept on the cluster for later searches")
    p.add_argument("--top", type=int, default=10, help="candidates to print (default 10)")
    p.add_argument("--level", type=int, default=4, choices=range(1, 9), metavar="1..8",
                   help="security level, 1 (strictest) to 8 (most lenient); default 4")
    p.add_argument("--rotations", action="store_true",
                   help="also try the probe turned by 90, 180 and 270 degrees")
    p.add_argument("--shards", type=int, default=None,
                   help="shards of the gallery (default: one per worker thread)")
    p.add_argument("--replicas", type=int, default=1, help="workers holding each shard (default 1)")
    p.add_argument("--timeout", type=float, default=None, help="seconds for scatter and search")
    p.add_argument("--connect-timeout", type=float, default=30.0,
                   help="seconds to reach the scheduler (default 30)")
    p.add_argument("--json", action="store_true", help="one JSON document on standard output")
    args = parser.parse_args(argv)
    if args.top < 0:
        parser.error("--top must be 0 or more")
    return _identify_command(args)


if __name__ == "__main__":
    sys.exit(main())
