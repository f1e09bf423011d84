"""Where each output of the run goes. Each is written beside its place
(".partial") and renamed over it only when its part of the run succeeded;
a run that fails leaves the output that was there as it was. `KEPT` names
the outputs this run put in place, in order, `PLACED` every file. A rename replaces whatever
has the name: the run puts its files only where nothing is or a regular
file is, never over a device node, a FIFO or a socket."""
import os
import shutil
import stat

from . import signals


def places(options):
    """Output name -> path. --output names the file of one output, or the
    directory of several (the default: the build directory)."""
    directory = options.build
    several = len(options.phases) > 1
    if options.output and several:
        directory = os.path.realpath(options.output)
        os.makedirs(directory, exist_ok=True)
    paths = {
        "record": os.path.join(directory, f"device-recording.{options.codec}"),
        "rtmp": os.path.join(directory, "device-stream.flv"),
        "srt": os.path.join(directory, "device-stream.ts"),
        "cloud": os.path.join(directory, "device-cloud.h264"),
    }
    if options.output and not several:
        paths[options.phases[0]] = os.path.realpath(options.output)
    # Beside the cloud's video: the clip as nginx stored it, the talkback as
    # tolvex decoded it and the device's audio as sondrik encoded it.
    beside = os.path.dirname(paths["cloud"])
    paths["upload"] = os.path.join(beside, "device-upload.mov")
    paths["talkback"] = os.path.join(beside, "device-talkback.s16")
    paths["audio"] = os.path.join(beside, "device-audio.aac")
    return paths


def partial(path):
    return path + ".partial"


def pictures_of(path):
    """The pictures that go beside an output."""
    return [f"{path}-frames.png", f"{path}-timing.png"]


def replaceable(path):
    """Nothing there, or a regular file."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        return True


def written(places, phases):
    """The outputs a run of these phases writes (beside the show's video:
    the clip, the talkback and the device's audio)."""
    names = list(phases) + (["upload", "talkback", "audio"] if "cloud" in phases else [])
    return [places[name] for name in names]


def not_replaceable(paths):
    """Of every file the run may write for these outputs (each, its
    pictures and their partial files), those it must not replace. The
    script checked them before the install; a file may have come since."""
    written = [name for path in paths for name in [path] + pictures_of(path)]
    return [name for name in written + [partial(name) for name in written] if not replaceable(name)]


# The files this run put in place (outputs and pictures), and of them the
# outputs, in order.
PLACED = []
KEPT = []


def put_in_place(source, path):
    """A rename over `path`, unless a device node, FIFO or socket has come
    there since the run began."""
    if not replaceable(path):
        os.remove(source)
        raise OSError(f"{path} is not a regular file: it is left as it was")
    with signals.held():
        os.replace(source, path)
        PLACED.append(path)


def keep(path):
    """The output's part succeeded: its partial file takes its place."""
    with signals.held():
        put_in_place(partial(path), path)
        KEPT.append(path)


def keep_copy(source, path):
    """A file a peer wrote becomes the output."""
    shutil.copyfile(source, partial(path))
    keep(path)


def drop_partials(paths):
    """The run's partial files; whatever else has their names stays."""
    for path in paths.values():
        for name in [path] + pictures_of(path):
            try:
                if stat.S_ISREG(os.lstat(partial(name)).st_mode):
                    os.remove(partial(name))
            except OSError:
                pass
