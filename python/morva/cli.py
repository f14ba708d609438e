"""The `morva` command line: ``morva scan`` (motif matches or sites of sequences or peaks) and
``morva chrom-sizes`` (the sizes of a built-in genome or a chrom.sizes file).

Bad input ends the command with exit status 2 and a one-line message on standard error.
"""

from __future__ import annotations

import argparse
import csv
import sys
from typing import List, Optional, Sequence

EXIT_BAD_INPUT = 2


class _Parser(argparse.ArgumentParser):
    """argparse's own usage errors also end in one line and status 2."""

    def error(self, message: str) -> None:  # type: ignore[override]
        raise _BadInput(f"{self.prog}: {message}")


class _BadInput(Exception):
    pass


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="morva", description="morva's command line")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    scan = commands.add_parser("scan", help="motif matches (or sites) of sequences or peaks")
    scan.add_argument("--motifs", required=True, help="JASPAR or MEME file")
    source = scan.add_mutually_exclusive_group(required=True)
    source.add_argument("--fasta", help="FASTA file of sequences (plain or gzip)")
    source.add_argument("--bed", help="BED file of regions (needs --genome)")
    scan.add_argument("--genome", help="genome FASTA the BED regions are cut from")
    scan.add_argument("--width", type=int, help="re-centre regions on their summit, this wide")
    scan.add_argument("--clip", action="store_true",
                      help="cut regions to their chromosome instead of refusing them")
    scan.add_argument("--p", type=float, default=1e-4, help="p-value of the cut-off (1e-4)")
    scan.add_argument("--threshold", type=float, help="a score cut-off instead of --p")
    scan.add_argument("--background", default="uniform",
                      help="uniform, sequences, or four frequencies A,C,G,T")
    scan.add_argument("--forward-only", action="store_true", help="scan the forward strand only")
    scan.add_argument("--sites", action="store_true", help="write every site, not the matches")
    scan.add_argument("--max-sites", type=int, help="refuse a cut-off giving more sites")
    scan.add_argument("--threads", type=int, default=0, help="0: MORVA_NUM_THREADS or all CPUs")
    scan.add_argument("--no-progress", action="store_true", help="no progress bar")
    scan.add_argument("-o", "--output", default="-", help="output TSV ('-': standard output)")

    sizes = commands.add_parser("chrom-sizes", help="chromosome sizes of a genome")
    sizes.add_argument("genome", help="hg38, mm10, ... or a chrom.sizes file")
    return parser


def _background(text: str):
    if text in ("uniform", "sequences"):
        return text
    try:
        values = [float(x) for x in text.split(",")]
    except ValueError:
        raise _BadInput(f"--background: expected uniform, sequences or A,C,G,T frequencies, "
                        f"got {text!r}") from None
    return values


def _write_table(table, output: str) -> None:
    if output == "-":
        table.to_csv(sys.stdout, sep="\t", index=False, quoting=csv.QUOTE_MINIMAL)
    else:
        table.to_csv(output, sep="\t", index=False)


def _scan(args: argparse.Namespace) -> None:
    from . import motifs as mm

    if args.bed and not args.genome:
        raise _BadInput("morva scan: --bed needs --genome")
    if args.fasta and (args.genome or args.width):
        raise _BadInput("morva scan: --genome and --width go with --bed")
    progress = not args.no_progress and sys.stderr.isatty()
    motif_list = mm.read_motifs(args.motifs)
    source = args.fasta if args.fasta else args.bed
    sequences = mm.read_sequences(source, genome=args.genome, width=args.width,
                                  out_of_bounds="clip" if args.clip else "refuse")
    print(f"morva scan: {len(motif_list)} motifs, {len(sequences)} sequences", file=sys.stderr)
    options = dict(p=args.p, threshold=args.threshold, background=_background(args.background),
                   both_strands=not args.forward_only, n_threads=args.threads)
    if args.sites:
        table = mm.find_sites(sequences, motif_list, max_sites=args.max_sites, **options)
    else:
        table = mm.scan(sequences, motif_list, progress=progress, **options).to_pandas()
    _write_table(table, args.output)


def _chrom_sizes(args: argparse.Namespace) -> None:
    import _morva

    for chrom, size in _morva.chrom_sizes(args.genome):
        print(f"{chrom}\t{size}")


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    try:
        args = _parser().parse_args(list(sys.argv[1:] if argv is None else argv))
        if args.command == "scan":
            _scan(args)
        else:
            _chrom_sizes(args)
    except (_BadInput, ValueError, OSError, ImportError) as error:
        text = " ".join(str(error).split()) or type(error).__name__
        print(f"morva: {text}" if not text.startswith("morva") else text, file=sys.stderr)
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        print("morva: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
