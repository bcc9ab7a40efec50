"""Runs mypy's stubtest on velta_vox with every class of the module in reach.

`Benchmarks` and `BenchmarkResult` are not module attributes, so stubtest
alone could only skip them. This makes one instance of each without any
network (a client object that never connects, a benchmark result saved from
a scratch model directory), binds their classes on the imported module for
the duration of the check, and then hands the command line to stubtest,
which finds the module already imported.

    python tests/typing/run_stubtest.py velta_vox --allowlist tests/typing/stubtest_allowlist.txt
"""

import os
import sys
import tempfile

import mypy.stubtest

import velta_vox


def bind_unregistered_classes() -> None:
    client = velta_vox.VeltaVoxClient("http://127.0.0.1:9", "nobody", "unused")
    run = client.load_benchmark("stubtest")
    with tempfile.TemporaryDirectory() as model_dir:
        with open(os.path.join(model_dir, "weights.bin"), "wb") as f:
            f.write(b"w")
        result = run.save_benchmark([{"entityId": "1"}], None, model_dir)
    setattr(velta_vox, "Benchmarks", type(run))
    setattr(velta_vox, "BenchmarkResult", type(result))


if __name__ == "__main__":
    bind_unregistered_classes()
    sys.exit(mypy.stubtest.main())
