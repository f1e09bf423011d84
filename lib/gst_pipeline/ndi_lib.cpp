#include "gst_pipeline/ndi_lib.h"

NDILib::~NDILib()
{
    // Completes every pending asynchronous frame before it returns.
    NDIlib_send_destroy(mSender);
    NDIlib_destroy();
}
