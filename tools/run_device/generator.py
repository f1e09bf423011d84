"""The camera: ffmpeg's test source, in the co-processor's packing, on a
pipe (`output`: a new pipe, read from `frames`, or a descriptor given).
Its errors go to generator.log; `status()` is the shell's status of the
whole pipeline, once it has ended."""
import subprocess

from .signals import exit_status


class Camera:
    def __init__(self, options, log_path, output=subprocess.PIPE):
        self.log = open(log_path, "w")
        frames_in = ["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                     f"testsrc2=size={options.width}x{options.height}:rate={options.rate}",
                     "-frames:v", str(options.frames), "-pix_fmt", options.pixfmt, "-f", "rawvideo", "-"]
        converted = options.format == "10bit422"
        self.processes = [subprocess.Popen(frames_in, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE if converted else output, stderr=self.log)]
        if converted:
            self.processes.append(subprocess.Popen(
                ["gst-launch-1.0", "-q", "fdsrc", "fd=0", "!", "rawvideoparse", "format=i422-10le",
                 f"width={options.width}", f"height={options.height}", f"framerate={options.rate}/1", "!",
                 "videoconvert", "!", "video/x-raw,format=NV16_10LE32", "!", "fdsink", "fd=1"],
                stdin=self.processes[0].stdout, stdout=output, stderr=self.log))
            self.processes[0].stdout.close()
        self.frames = self.processes[-1].stdout

    def status(self, timeout=30):
        """The last status that is not 0 (as with pipefail), or 0."""
        status = 0
        for process in self.processes:
            try:
                code = exit_status(process.wait(timeout))
            except subprocess.TimeoutExpired:
                process.kill()
                code = exit_status(process.wait())
            status = code or status
        self.log.close()
        return status

    def kill(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
