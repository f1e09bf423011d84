"""nginx as a peer: its RTMP module taking streams (recording them, playing
them back, TLS in front through its stream module), and its DAV module
over TLS taking uploads by PUT.

Each start writes nginx.conf, the logs, the temporary folders and what
nginx stores under `root`, and nothing outside it,
and returns the running nginx (a Piece) once every port it serves answers
(an AssertionError with the end of its error log when it does not start).
nginx is in the foreground, one process: stop it with processes.stop (a
recording is closed then), or let its block's end stop it. `command_prefix` runs it elsewhere (nsenter into
the device's network); the ports are then tried from there too.
"""
import os
import subprocess
import time

from .started_process import Piece, starting
from .ports import answers
from .waits import TIMEOUT

RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


def _head(root, error_level):
    return (f"daemon off;\nmaster_process off;\npid {root}/nginx.pid;\n"
            f"error_log {root}/error.log{' ' + error_level if error_level else ''};\n"
            "events { worker_connections 64; }\n")


def _temp_paths(root):
    """Every temporary folder of the http module in root: nginx makes the
    ones it is given at its start, and its built-in ones are the system's."""
    return "".join(f"  {kind}_temp_path {root}/{kind};\n"
                   for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))


def start(root, config, ports, command_prefix=(), timeout=TIMEOUT, **popen):
    """nginx with this configuration text, once each port answers."""
    os.makedirs(root, exist_ok=True)
    path = os.path.join(root, "nginx.conf")
    with open(path, "w") as file:
        file.write(config)
    popen.setdefault("stdout", subprocess.DEVNULL)
    popen.setdefault("stderr", subprocess.DEVNULL)
    process = Piece(list(command_prefix) + ["nginx", "-c", path, "-p", root, "-e", os.path.join(root, "error.log")],
                    **popen)
    process.root = root
    end = time.monotonic() + timeout
    with starting(process):
        for port in ports:
            while not answers(port, command_prefix):
                if process.poll() is not None or time.monotonic() > end:
                    try:
                        with open(os.path.join(root, "error.log")) as log:
                            last = log.read().splitlines()[-3:]
                    except OSError:
                        last = []
                    raise AssertionError(f"nginx did not start on port {port}: {last}")
                time.sleep(0.05)
    return process


def rtmp(root, port, record=True, vod=False, tls_servers=(), error_level="info", command_prefix=(), **popen):
    """The RTMP module on 127.0.0.1:port: application "live" takes streams
    (recording each whole, as <root>/rec/<stream name>.flv, with `record`),
    application "vod" plays the recordings (with `vod`). For each TLS server
    (port, certificate, key) the stream module ends TLS on that port and
    passes the bytes to the RTMP port. The process's `recordings` names the
    recordings' directory. popen: Popen's further arguments."""
    recordings = os.path.join(root, "rec")
    os.makedirs(recordings, exist_ok=True)
    modules = f"load_module {RTMP_MODULE};\n"
    stream = ""
    if tls_servers:
        modules += f"load_module {STREAM_MODULE};\n"
        stream = "stream {\n" + "".join(
            f"  server {{ listen 127.0.0.1:{tls} ssl; ssl_certificate {cert}; ssl_certificate_key {key};"
            f" proxy_pass 127.0.0.1:{port}; }}\n" for tls, cert, key in tls_servers) + "}\n"
    live = "live on;" + (f" record all; record_path {recordings}; record_unique off;" if record else "")
    applications = f"application live {{ {live} }}" + (f" application vod {{ play {recordings}; }}" if vod else "")
    # The module acknowledges what it received every ack_window bytes (5 MB
    # unless told): a sender counting acknowledged bytes would see none for
    # tens of seconds of a slow stream.
    # Its access log would otherwise go to the system's, stream keys and all.
    config = (modules + _head(root, error_level) + stream +
              f"rtmp {{ access_log {root}/access.log; server {{ listen 127.0.0.1:{port}; ack_window 131072;"
              f" {applications} }} }}\n")
    process = start(root, config, [port] + [server[0] for server in tls_servers], command_prefix, **popen)
    process.recordings = recordings
    return process


def dav(root, port, certificate, key, server_name="uploads.orvikcloud-storage.com", store=None, max_body="0",
        command_prefix=(), **popen):
    """The DAV module over TLS on 127.0.0.1:port taking PUTs (creating the
    path) into `store` (by default <root>/store), each logged as
    "PUT <uri> <status>" in <root>/access.log. The process's `store` names
    the directory. popen: Popen's further arguments (by default nginx's
    output is ours)."""
    store = store or os.path.join(root, "store")
    os.makedirs(store, exist_ok=True)
    config = _head(root, "info") + f"""http {{
  log_format puts '$request_method $uri $status';
  access_log {root}/access.log puts;
{_temp_paths(root)}  client_max_body_size {max_body};
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name {server_name};
    ssl_certificate {certificate};
    ssl_certificate_key {key};
    root {store};
    location / {{ dav_methods PUT; create_full_put_path on; dav_access user:rw group:r; }}
  }}
}}
"""
    popen.setdefault("stdout", None)
    popen.setdefault("stderr", None)
    process = start(root, config, [port], command_prefix, **popen)
    process.store = store
    return process
