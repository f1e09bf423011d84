"""The main job's options, as scripts/run-device.sh checked them, and what
follows from them: the camera's raw format, the co-processor's buffer
layout, a show's format and the outputs in the order of the boot."""
import dataclasses

# The outputs in the order of the boot.
PHASES = ("record", "rtmp", "srt", "cloud")

# The raw format ffmpeg makes (pixfmt) and how the co-processor's buffers
# hold it (zentrel's name). ffmpeg cannot write NV16: it writes planar 4:2:2,
# which copro-device interleaves.
FORMATS = {
    "nv12": ("nv12", "nv12"),
    "nv16": ("yuv422p", "nv16"),
    "10bit422": ("yuv422p10le", "nv16_10le32"),
}
SHOW_SIZES = {"1280x720": "size_720", "1920x1080": "size_1080", "3840x2160": "size_2160"}
# zentrel's settings file codes the stride as a step down from 8192.
STRIDE_CODES = {8192: 0, 4096: 1, 2048: 2}


@dataclasses.dataclass
class Options:
    build: str = ""
    codec: str = "h264"
    size: str = "1280x720"
    frames: int = 300
    rate: int = 30
    format: str = "nv12"
    output: str = ""
    serve: bool = False
    verbose: bool = False
    phases: tuple = ()

    @property
    def width(self):
        return int(self.size.split("x")[0])

    @property
    def height(self):
        return int(self.size.split("x")[1])

    @property
    def pixfmt(self):
        return FORMATS[self.format][0]

    @property
    def zformat(self):
        return FORMATS[self.format][1]

    @property
    def planar(self):
        return self.format == "nv16"

    @property
    def stride(self):
        """Bytes from one line to the next in a frame buffer: a power of
        two from 1024 that holds a line (three 10-bit samples a word)."""
        line = (self.width + 2) // 3 * 4 if self.format == "10bit422" else self.width
        stride = 1024
        while stride < line:
            stride *= 2
        return stride

    @property
    def stride_code(self):
        return STRIDE_CODES.get(self.stride, 3)

    @property
    def plane_lines(self):
        return 1088 if self.height <= 1088 else 2176

    @property
    def separation(self):
        return 0 if self.height <= 1088 else 1

    @property
    def show_size(self):
        return SHOW_SIZES[f"{self.width}x{self.height}"]

    @property
    def show_rate(self):
        return f"fps{self.rate}"

    def has(self, phase):
        return phase in self.phases


def parse(arguments):
    """The options the script has checked; --build names the build."""
    options = Options()
    wanted = set()
    words = list(arguments)
    while words:
        word = words.pop(0)
        if word in ("--build", "--codec", "--size", "--frames", "--rate", "--format", "--output"):
            value = words.pop(0)
            name = word[2:]
            setattr(options, name, int(value) if name in ("frames", "rate") else value)
        elif word == "--stream-rtmp":
            wanted.add("rtmp")
        elif word == "--stream-srt":
            wanted.add("srt")
        elif word == "--cloud":
            wanted.add("cloud")
        elif word == "--all":
            wanted.update(PHASES)
        elif word == "--serve":
            options.serve = True
        elif word == "--verbose":
            options.verbose = True
        else:
            raise SystemExit(f"run-device: unknown option {word}")
    # Each output once, in the order of the boot.
    options.phases = tuple(phase for phase in PHASES if phase in (wanted or {"record"}))
    return options
