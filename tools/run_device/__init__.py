"""The main job (scripts/run-device.sh): the simulated device booted on this
machine, each of its outputs in turn, and the summary. The script checks the
options, installs and builds, then runs this package:

    PYTHONPATH=tools python3 -m run_device --build BUILD [OPTIONS]

Built on the simulated device's pieces (simdevice: host, kormax, copro,
camera, nginx, srt, cloud, zarp_peer, netns, certificates, dumps, probe);
its own modules, one job each: options (the options and what follows from
them), outputs (where each output goes, renamed into place on success),
device_files (the device's files in the scratch directory),
zentrel_settings, display (the lines as shown, --verbose), logged (a
program's output kept in a log and shown), firmware, boot (kormax in the
sandbox), generator (the camera's raw frames), video_side (copro-device),
peers (RTMP and SRT), show_peers (the test cloud, the upload server,
zarp-peer), show, probe_answers (ffprobe's answers as the summary reads
them), pictures, summary, phase (one output), errors, signals (Ctrl-C),
commands (to a program's standard input) and job (the whole run).
"""
