"""The main job (scripts/run-device.sh): the simulated device booted on this
machine, each of its outputs in turn, and the summary. The script checks the
options, installs and builds, then runs this package:

    PYTHONPATH=tests python3 -m device.main_job --build BUILD [OPTIONS]

Built on the package's pieces (host, kormax, copro, nginx, srt, cloud,
zarp_peer, netns, certificates, dumps, probe); its own modules, one job
each: options (the options and what follows from them), outputs (where each
output goes, renamed into place on success), device_files (the device's
files in the scratch directory), zentrel_settings, display (the lines as
shown, --verbose), logged (a program's output kept in a log and shown),
firmware, boot (kormax in the sandbox), camera (the raw frames),
video_side (copro-device), peers (RTMP and SRT), cloud (the test cloud, the
upload server, zarp-peer), show, probe, pictures, summary, phase (one
output), errors, signals (Ctrl-C), commands (to a program's standard
input) and job (the whole run).
"""
