"""Runs the benchmarks: every bench/bench_*.py exposes run(quick) and prints
`name: project X ms, reference Y ms, ratio Y/X` lines.

    .venv/bin/python bench/run.py [--quick] [substring ...]
"""
import importlib
import os
import pathlib
import sys

os.environ.setdefault("NO_ALBUMENTATIONS_UPDATE", "1")
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main(argv):
    quick = "--quick" in argv
    wanted = [a for a in argv if not a.startswith("--")]
    for path in sorted(HERE.glob("bench_*.py")):
        if wanted and not any(w in path.stem for w in wanted):
            continue
        print(f"# {path.stem}", flush=True)
        importlib.import_module(path.stem).run(quick)


if __name__ == "__main__":
    main(sys.argv[1:])
