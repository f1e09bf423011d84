"""The main job's options, as scripts/run-device.sh checked them, and what
follows from them: the camera's raw format, the co-processor's buffer
layout, a show's format and the outputs in the order of the boot (phases,
as the script orders them)."""
import dataclasses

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
    # RTMP and SRT carry the test audio source instead of the captured audio.
    test_audio: bool = False
    phases: tuple = ()

    def captured_audio(self, phase):
        """Whether the phase's stream carries the device's captured audio
        (its sound card, played by copro-device), as the device streams
        RTMP and SRT; else the test audio source."""
        return phase in ("rtmp", "srt") and not self.test_audio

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
    """The options as scripts/run-device.sh hands them over, checked and in
    one form: --build B --codec C --size WxH --frames N --rate R --format F
    --output O --phases P,P.. [--serve] [--verbose] [--test-audio]. The script is the one
    place that checks them."""
    options = Options()
    words = list(arguments)
    while words:
        name = words.pop(0)[2:]
        if name in ("serve", "verbose", "test-audio"):
            setattr(options, name.replace("-", "_"), True)
        elif name == "phases":
            options.phases = tuple(words.pop(0).split(","))
        else:
            value = words.pop(0)
            setattr(options, name, int(value) if name in ("frames", "rate") else value)
    return options
