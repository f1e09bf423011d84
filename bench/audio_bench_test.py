#!/usr/bin/python3
"""audio_bench with a failing program: the bench names the program and its
status, prints no row that program's figures are in and exits 1, at once
(it waited for the program's connection for ever, or gave the simulator's
timeout without a name). The programs come from a tree of the test's own
(--programs):
- a tolvex that runs the build's for the file-fed type the cost rounds run,
  and exits 3 at once as the talkback service the latency step starts (the
  build's sondrik beside it);
- a sondrik that says why and exits 1 at once (the build's tolvex beside
  it).
One short round on the processors this test may use.

usage: audio_bench_test.py SOURCE_DIR BUILD_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from simdevice.paths import program

SOURCE, BUILD = (os.path.realpath(path) for path in sys.argv[1:3]) if len(sys.argv) > 2 else (".", "build")
del sys.argv[1:3]


def failed_bench(case, script_of):
    """The bench run with the build's programs but those `script_of` names
    (program -> its shell script, which finds the working copy at
    "$0.working"), which must fail (status 1). The bench runs them with a
    private /tmp and the tree bound elsewhere, so the working one is a copy
    in the tree, beside the script (the build may lie under /tmp)."""
    with tempfile.TemporaryDirectory(prefix="audio-bench-test.") as tree:
        run = bench_in(tree, script_of)
    case.assertEqual(run.returncode, 1, run.stdout + run.stderr)
    return run


def bench_in(tree, script_of):
    os.chmod(tree, 0o755)
    for name in ("sondrik", "tolvex"):
        os.makedirs(os.path.dirname(program(tree, name)), exist_ok=True)
        if name not in script_of:
            os.symlink(program(BUILD, name), program(tree, name))
            continue
        shutil.copy2(program(BUILD, name), program(tree, name) + ".working")
        with open(program(tree, name), "w") as script:
            script.write("#!/bin/sh\n" + script_of[name])
        os.chmod(program(tree, name), 0o755)
    cpus = ",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0)))
    # Runs long enough that each cost is far above the noise of a program's
    # start: no figure that cannot be.
    run = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "bench/audio_bench.py"), "--build", BUILD,
                          "--programs", tree, "--runs", "1", "--short", "10", "--long", "100",
                          "--frames-short", "100", "--frames-long", "2000", "--cpus", cpus],
                         capture_output=True, text=True, timeout=600, cwd=SOURCE)
    print(run.stdout + run.stderr)
    return run


class FailingProgram(unittest.TestCase):
    def test_tolvex_failing_in_the_latency_step(self):
        run = failed_bench(self, {"tolvex": 'case "$*" in *--type=zarp_talkback_rx_simulation*) exec "$0.working"'
                                            ' "$@" ;; esac\nexit 3\n'})
        self.assertIn("audio_bench: tolvex latency: tolvex did not connect to the nubrix socket (tolvex's exit"
                      " status 3)", run.stderr)
        self.assertNotIn("tolvex latency datagram", run.stdout)
        # The cost rounds ran with the tolvex that works: its row, unless a
        # loaded machine made figures that cannot be, which are refused.
        self.assertNotIn("tolvex ended", run.stderr)
        self.assertTrue("AAC decode, per frame" in run.stdout or "figures that cannot be" in run.stderr, run.stdout)

    def test_sondrik_failing_at_its_start(self):
        run = failed_bench(self, {"sondrik": "echo 'sondrik: no audio channel here' >&2\nexit 1\n"})
        self.assertIn("audio_bench: sondrik ended (exit status 1) before it connected to the simulator; its last"
                      " lines: sondrik: no audio channel here", run.stderr)
        self.assertNotIn("per PCM block", run.stdout)
        self.assertNotIn("per frame", run.stdout)


if __name__ == "__main__":
    unittest.main()
