"""Where each output of the run goes. Each is written beside its place
(".partial") and renamed over it only when its part of the run succeeded;
a run that fails leaves the output that was there as it was. `KEPT` names
the outputs this run put in place, in order."""
import os
import shutil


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


KEPT = []


def keep(path):
    """The output's part succeeded: its partial file takes its place."""
    os.replace(partial(path), path)
    KEPT.append(path)


def keep_copy(source, path):
    """A file a peer wrote becomes the output."""
    shutil.copyfile(source, partial(path))
    keep(path)


def drop_partials(paths):
    for path in paths.values():
        try:
            os.remove(partial(path))
        except OSError:
            pass
