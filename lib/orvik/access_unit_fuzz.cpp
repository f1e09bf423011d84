// A peer's encoded frame through the access-unit assembler and the valve's
// joining of its views. The first byte picks the codec, whether the frame
// comes as bytes or as a buffer, and how it is cut into calls.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "orvik/access_unit_assembler.h"
#include "orvik/buffer_valve.h"
#include "util/log.h"

namespace {

class Sink : public AccessUnitAssembler::Delegate {
public:
    explicit Sink(BufferValve& valve)
        : mValve(valve)
    { }
    int videoCodec() override { return codec; }
    void noteVideoSent(uint64_t) override { }
    StatusT sendVideo(AccessUnitBuffers& unit, uint64_t timestamp) override
    {
        // Every byte of every view is read, as the sender would.
        volatile uint8_t sum = 0;
        for (const SharedBufferView& view : unit)
            for (size_t i = 0; i < view.size(); ++i)
                sum = sum + view.data()[i];
        if (mValve.queued() >= BufferValve::kMaxQueued)
            mValve.drop();
        mValve.setFrameRate(4);
        mValve.push(unit, timestamp);
        return STATUS_OK;
    }
    void requestInputFormat(unsigned) override { }
    int codec = 1;

private:
    BufferValve& mValve;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = (setLogLevel(0), 0);
    (void)quiet;
    static BufferValve valve;
    if (size < 1)
        return 0;
    Sink sink(valve);
    sink.codec = data[0] & 1 ? 2 : 1;
    const bool mapped = data[0] & 2;
    const size_t pieces = 1 + ((data[0] >> 2) & 3);
    AccessUnitAssembler units(sink);
    const uint8_t* frame = data + 1;
    const size_t length = size - 1;
    for (size_t piece = 0; piece < pieces; ++piece) {
        const size_t from = length * piece / pieces, to = length * (piece + 1) / pieces;
        Fd fd;
        if (mapped) {
            fd.reset(memfd_create("frame", MFD_CLOEXEC));
            if (write(fd.get(), frame + from, to - from) != static_cast<ssize_t>(to - from))
                continue;
        }
        units.handleVideoData(fd, mapped ? nullptr : frame + from, 0, static_cast<unsigned>(to - from), data[0] >> 4);
    }
    return 0;
}
