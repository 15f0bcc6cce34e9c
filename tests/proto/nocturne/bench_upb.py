"""Times the PyPI protobuf package (upb backend) decoding the payloads of proto_bench and sets
the figures beside proto_bench's own decode times.

    .venv/bin/python tests/proto/nocturne/bench_upb.py   (proto_bench from RESTIVA_BUILD_DIR, else build/test)
"""
import argparse
import json
import subprocess
import sys
import tempfile
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))  # tests/
from support.nocturne_pb import load  # noqa: E402
from support.paths import tool  # noqa: E402

TYPES = ("MainApp", "SleepRecord", "AppMain")


def upb_decode_ns(message_class, data):
    parse = message_class.FromString
    loops, _ = timeit.Timer(lambda: parse(data)).autorange()
    best = min(timeit.repeat(lambda: parse(data), number=loops, repeat=5))
    return best / loops * 1e9


def main():
    argparse.ArgumentParser(description=__doc__.split("\n\n")[0]).parse_args()
    pb = load()
    bench = tool("proto_bench")
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([str(bench), "--samples", tmp], check=True)
        samples = {t: (Path(tmp) / f"{t}.bin").read_bytes() for t in TYPES}
    result = subprocess.run([str(bench), "--benchmark_filter=BM_Decode", "--benchmark_format=json",
                             "--benchmark_min_time=0.2s", "--benchmark_repetitions=5"],
                            check=True, capture_output=True, text=True)
    ours = {}
    for run in json.loads(result.stdout)["benchmarks"]:
        if run.get("run_type") == "iteration":  # the best of the repetitions, as for upb
            name = run["run_name"].split("/")[-1]
            ours[name] = min(ours.get(name, float("inf")), run["real_time"])
    print(f"{'message':<12} {'bytes':>6} {'upb ns':>10} {'ours ns':>10} {'speed-up':>9}")
    for t in TYPES:
        theirs = upb_decode_ns(getattr(pb, t), samples[t])
        print(f"{t:<12} {len(samples[t]):>6} {theirs:>10.0f} {ours[t]:>10.0f} {theirs / ours[t]:>8.1f}x")


if __name__ == "__main__":
    main()
