"""The test cloud (platform/cloud/test_cloud.py): the cloud's websocket
endpoints over TLS playing a scenario, with its upload store.

`test_cloud` writes the scenario to <scratch>/scenario.json and starts the
cloud; it records every event in <scratch>/record.jsonl and stores uploads
in <scratch>/storage (names of each can be given). The cloud lives as long
as the command it runs: by default one that waits on standard input, so
that one cloud serves every start of a program; `stop_test_cloud` ends it,
and so does its block's end. `record` reads the events back.
"""
import json
import os
import subprocess

from . import paths
from .started_process import Piece
from .waits import TIMEOUT


def test_cloud(scratch, scenario, *extra, command=None, pki=None, scenario_file="scenario.json",
               record_file="record.jsonl", storage="storage", command_prefix=(), source=paths.SOURCE, **popen):
    """The cloud with the certificate of `pki` (default <scratch>/pki),
    running `command` (default: waiting on its standard input) until it
    ends. extra: test_cloud.py's further options (--upload-url ...)."""
    pki = pki or os.path.join(scratch, "pki")
    scenario_path = os.path.join(scratch, scenario_file)
    with open(scenario_path, "w") as file:
        json.dump(scenario, file)
    if command is None:
        command = ["/bin/sh", "-c", "read line"]
        popen.setdefault("stdin", subprocess.PIPE)
    popen.setdefault("text", True)
    return Piece(
        list(command_prefix) + ["/usr/bin/python3", paths.script(source, "test_cloud"),
                                "--cert", os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key"),
                                "--scenario", scenario_path, "--record", os.path.join(scratch, record_file),
                                "--storage", os.path.join(scratch, storage)] + list(extra) + ["--"] + list(command),
        end=stop_test_cloud, **popen)


def stop_test_cloud(cloud, timeout=TIMEOUT):
    cloud.terminate()
    if cloud.stdin:
        cloud.stdin.close()
    return cloud.wait(timeout)


def record(scratch, record_file="record.jsonl"):
    """The cloud's events so far, in order."""
    with open(os.path.join(scratch, record_file)) as file:
        return [json.loads(line) for line in file]
