/*
 * Makes real H.264 and AAC test frames by running gst-launch-1.0 and cutting the resulting stream
 * into frames, and puts bytes into memory files for code that takes descriptors. The tool and its
 * encoder plugins must be installed; when a run fails the stream is empty.
 */
#include "testing/encoded_media.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <unistd.h>

#include "orvik/annexb.h"
#include "util/testing/temp_directory.h"
#include "zarp/transport/testing/test_files.h"

namespace Testing {

// Four slices give a picture several NAL units, and B-frames make decoding order differ from
// display order. The aud=true is needed by encodeH264, which cuts at delimiters.
const char* const kSlicedX264 = "x264enc speed-preset=ultrafast bframes=2 b-adapt=false key-int-max=25 "
                                "bitrate=4000 option-string=slices=4:nal-hrd=vbr aud=true";

namespace {

// Runs gst-launch-1.0 with the pipeline writing to a file, and returns the
// file's bytes (empty when the run fails).
std::vector<uint8_t> launch(const std::string& pipeline)
{
    TempDirectory directory("encoded");
    const std::string path = directory.path() + "/out";
    // The shell reads this line, so a pipeline with characters special to it must bring its own
    // quotes.
    const std::string command = "gst-launch-1.0 -q " + pipeline + " ! filesink location=" + path + " >/dev/null 2>&1";
    // Tested before the command runs, since an empty directory path would make the output file
    // /out.
    if (directory.path().empty() || std::system(command.c_str()) != 0)
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

std::vector<EncodedFrame> encodeH264(const std::string& encoder, int frames, const std::string& pattern)
{
    const std::vector<uint8_t> stream = launch("videotestsrc pattern=" + pattern
                                               + " num-buffers=" + std::to_string(frames)
                                               + " ! video/x-raw,format=I420,width=1920,height=1080,framerate=50/1 ! "
                                               + encoder + " ! video/x-h264,stream-format=byte-stream,alignment=au");
    // Every access unit begins with a delimiter (the encoder is told to
    // write them): cut there. Frame times count 20 ms in decoding order.
    std::vector<EncodedFrame> out;
    forEachAnnexBNalUnit(stream.data(), stream.size(), [&](const uint8_t* unit, size_t size) {
        const unsigned type = h264NalUnitType(unit, size);
        // Type 9 is the access unit delimiter. The empty test opens a frame for units ahead of the
        // first delimiter, so back() below has an element.
        if (type == 9 || out.empty()) {
            out.emplace_back();
            // The new frame is already counted, so the first one gets 1.02 s and the second 1.04
            // s, in nanoseconds.
            out.back().pts = 1000000000ull + out.size() * 20000000ull;
        }
        out.back().bytes.insert(out.back().bytes.end(), unit, unit + size);
        // Type 5 is a slice of an IDR picture; one is enough to mark the frame.
        if (type == 5)
            out.back().keyframe = true;
        return STATUS_OK;
    });
    return out;
}

std::vector<EncodedFrame> encodeAac(unsigned sampleRate, unsigned channels, int frames)
{
    // One 1024-sample buffer a frame, and one more for the encoder's delay.
    const std::vector<uint8_t> stream = launch(
        "audiotestsrc wave=sine num-buffers=" + std::to_string(frames + 1)
        + " samplesperbuffer=1024 ! audio/x-raw,format=F32LE,layout=interleaved,rate=" + std::to_string(sampleRate)
        + ",channels=" + std::to_string(channels)
        + " ! avenc_aac ! aacparse ! audio/mpeg,mpegversion=4,stream-format=adts");
    // Strip the ADTS headers: the gateway carries raw frames.
    std::vector<EncodedFrame> out;
    for (std::vector<uint8_t>& bytes : zarp::adtsRawFrames(stream)) {
        EncodedFrame frame;
        frame.bytes = std::move(bytes);
        // An AAC frame serves as a starting point for decoding here, so each is marked. Its pts is
        // not set, unlike that of the H.264 frames.
        frame.keyframe = true;
        out.push_back(std::move(frame));
    }
    return out;
}

Fd memfdHolding(const std::vector<uint8_t>& bytes, bool sealed)
{
    // Without MFD_ALLOW_SEALING the later F_ADD_SEALS would be refused.
    Fd fd(memfd_create("frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // A short write counts as failure too, and the caller gets an invalid descriptor. After
    // success the file offset stands at the end, so a plain read() from there returns nothing.
    if (fd.get() >= 0 && write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fd.reset();
    // These seals fix the file's size; its contents can still be written.
    if (fd.get() >= 0 && sealed && fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0)
        fd.reset();
    return fd;
}

std::vector<unsigned> h264UnitTypes(const uint8_t* data, size_t size)
{
    // Types are kept in stream order with repeats, so a picture of four slices adds four entries.
    std::vector<unsigned> types;
    forEachAnnexBNalUnit(data, size, [&](const uint8_t* unit, size_t length) {
        types.push_back(h264NalUnitType(unit, length));
        return STATUS_OK;
    });
    return types;
}

} // namespace Testing
