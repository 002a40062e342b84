"""1:N identification over a gallery split across the workers of a Dask cluster.

A :class:`Gallery` is cut into shards, and each shard is read once, on the worker that holds
it, into the library's match-ready gallery; it stays in that worker's memory and is never sent
again. A search sends the probe to every shard; each shard runs the library's 1:N search on its
templates (on the worker's threads, the GIL released) and answers with its own best ``top``;
the client merges these into the overall best ``top``, highest score first, equal scores by
id. Every score is the one :func:`tavro.match` (``FP_CodeMatch``, or with ``rotations``
``FP_CodeMatchEx``) gives for the probe and that template.

A worker that leaves the cluster takes its shards with it. A search that needs a shard no
living worker holds fails with :class:`ShardLostError`, naming the shard; a gallery scattered
with ``replicas=2`` keeps every shard on two workers, and a search then takes the answer of the
copy that is left. No result ever leaves a shard out.

A gallery loaded from an enrolment store (:meth:`Gallery.from_store`) has each worker read its
own shards from the store (:mod:`tavro.store`, split by the stable hash of the ids). A shard
lost with its worker is read again from the store on a surviving worker, and the search that
lost it completes; :meth:`Gallery.add` and :meth:`Gallery.remove` write to the store, then
change the shard that holds the id. :meth:`Gallery.publish` keeps a gallery on the cluster
under a name (a Dask published dataset) for :meth:`Gallery.attach` from later clients.

Shell use: ``python -m tavro.distributed identify --scheduler ADDRESS PROBE GALLERY_DIR``, or
``... PROBE --store URL [--name NAME]``, or ``... PROBE --name NAME`` for a published gallery.
"""

from __future__ import annotations

from typing import Optional, Sequence

from ._search import Candidate, Gallery, Refusal, ShardLostError

__all__ = ["Candidate", "Refusal", "ShardLostError", "Gallery", "main"]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The shell command (``python -m tavro.distributed``); returns its exit status."""
    from .__main__ import main as _main

    return _main(argv)
