"""Runs the benchmarks: every bench/bench_*.py exposes run(quick) and prints
`name: project X ms, reference Y ms, ratio Y/X` lines.

    .venv/bin/python bench/run.py [--quick] [substring ...]

It first prints the conditions a figure was taken under (the processor, the thread counts,
the machine's load average) and the load average again at the end: a ratio taken beside
other work is not what a user measures alone.
"""
import importlib
import os
import pathlib
import platform
import sys

os.environ.setdefault("NO_ALBUMENTATIONS_UPDATE", "1")
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def _processor():
    """The processor's name and the widest vector extension it has, from /proc/cpuinfo."""
    info = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                info.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    name = info.get("model name") or platform.processor() or platform.machine()
    flags = set(info.get("flags", "").split())
    vector = next((v for v, flag in (("AVX-512", "avx512f"), ("AVX2", "avx2")) if flag in flags), "")
    return f"{name} with {vector}" if vector else name


def _load():
    try:
        return "load average %.2f %.2f %.2f (1, 5, 15 min)" % os.getloadavg()
    except OSError:
        return "load average unknown"


def conditions():
    import torch

    lines = [f"processor: {_processor()}; {os.cpu_count()} logical cores",
             f"threads: PyTorch {torch.get_num_threads()} by default; a line that names a thread "
             "count holds PyTorch (and, where it says so, OpenCV and the matrix library) to it",
             _load()]
    try:
        import cv2

        lines[1] += f"; OpenCV {cv2.getNumThreads()} by default"
    except ImportError:
        pass
    return lines


def main(argv):
    for line in conditions():
        print(f"# {line}", flush=True)
    quick = "--quick" in argv
    wanted = [a for a in argv if not a.startswith("--")]
    for path in sorted(HERE.glob("bench_*.py")):
        if wanted and not any(w in path.stem for w in wanted):
            continue
        print(f"# {path.stem}", flush=True)
        importlib.import_module(path.stem).run(quick)
    print(f"# at the end: {_load()}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
