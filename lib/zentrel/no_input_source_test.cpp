/*
 * Checks the still-picture description first as text and then as a running pipeline, and the codec
 * names after that. The pipeline test makes its own PNG, feeds it through the description at a
 * changed size and reads the caps that arrive at the sink.
 */
#include "zentrel/no_input_source.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

// The size check comes first, since the subtraction would wrap around for a text shorter than the
// ending.
bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(NoInputSourceDescription, QuotesThePathAndEndsAsAsked)
{
    const std::string plain = makeNoInputSourceDescription("/usr/share/a b.png", false);
    EXPECT_EQ(plain.rfind("filesrc location=\"/usr/share/a b.png\" ! pngdec", 0), 0u) << plain;
    EXPECT_TRUE(endsWith(plain, "! imagefreeze is-live=true ! queue name=eostarget")) << plain;
    // The path is /x"y\z.png once C++ has read the literal. In the description both the quote and
    // the backslash must have gained a backslash.
    const std::string tee = makeNoInputSourceDescription("/x\"y\\z.png", true);
    EXPECT_EQ(tee.rfind("filesrc location=\"/x\\\"y\\\\z.png\" ", 0), 0u) << tee;
    EXPECT_TRUE(endsWith(tee, "queue name=eostarget ! tee name=s ! queue")) << tee;
}

TEST(NoInputSourceDescription, AnyPictureSizeNegotiatesAtTheSizeSet)
{
    // A 64x48 picture, resized through the two named elements to 320x180.
    char dir[] = "/tmp/noinput-XXXXXX";
    // mkdtemp writes the generated name over the X characters, which is why dir is a writable
    // array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The spaces and quotes in the name put the escaping through the real parser. The maker
    // pipeline below writes its escapes by hand, so it does not depend on the function under test.
    const std::string png = std::string(dir) + "/small \"bg\".png";
    GError* error = nullptr;
    GstElement* maker = gst_parse_launch(
        ("videotestsrc num-buffers=1 ! video/x-raw,width=64,height=48 ! pngenc ! filesink location=\""
         + std::string(dir) + "/small \\\"bg\\\".png\"")
            .c_str(),
        &error);
    ASSERT_TRUE(maker) << (error ? error->message : "");
    gst_element_set_state(maker, GST_STATE_PLAYING);
    // End of stream means the file is complete. An error also ends the wait, and the check below
    // tells the two apart.
    GstMessage* done = gst_bus_timed_pop_filtered(GST_ELEMENT_BUS(maker), 10 * GST_SECOND,
                                                  GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_TRUE(done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS);
    gst_message_unref(done);
    gst_element_set_state(maker, GST_STATE_NULL);
    gst_object_unref(maker);

    const std::string description = makeNoInputSourceDescription(png, true);
    // imagefreeze repeats the picture without end, so the sink's limit of 3 buffers is what brings
    // the end of stream.
    GstElement* pipeline = gst_parse_launch((description + " ! fakesink name=out num-buffers=3").c_str(), &error);
    ASSERT_TRUE(pipeline) << (error ? error->message : "");
    GstElement* dysrc = gst_bin_get_by_name(GST_BIN(pipeline), "dysrc");
    GstElement* dyfmt = gst_bin_get_by_name(GST_BIN(pipeline), "dyfmt");
    ASSERT_TRUE(dysrc && dyfmt);
    GstCaps* caps = gst_caps_from_string("video/x-raw,width=320,height=180,format=NV12");
    // Both elements need the new size, because the parser cuts frames by its own properties. A
    // 320x180 NV12 frame has 320 * 180 * 3 / 2 = 86400 bytes, far fewer than one at 1920x1080.
    g_object_set(dysrc, "caps", caps, nullptr);
    g_object_set(dyfmt, "width", 320, "height", 180, nullptr);
    gst_caps_unref(caps);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* message = gst_bus_timed_pop_filtered(GST_ELEMENT_BUS(pipeline), 10 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_TRUE(message);
    EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
    gst_message_unref(message);
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstPad* pad = gst_element_get_static_pad(out, "sink");
    // Read before the pipeline goes to NULL, as a pad loses its current caps when it is
    // deactivated.
    GstCaps* negotiated = gst_pad_get_current_caps(pad);
    ASSERT_TRUE(negotiated);
    int width = 0, height = 0;
    gst_structure_get_int(gst_caps_get_structure(negotiated, 0), "width", &width);
    gst_structure_get_int(gst_caps_get_structure(negotiated, 0), "height", &height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 180);
    gst_caps_unref(negotiated);
    gst_object_unref(pad);
    gst_object_unref(out);
    gst_object_unref(dysrc);
    gst_object_unref(dyfmt);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    (void)system((std::string("rm -rf ") + dir).c_str());
}

TEST(AudioCodecPrinter, NamesEveryCodecAndMarksOthers)
{
    // Values 0 to 5 are the six codecs and 6 lies just past them, so it must print as unknown.
    // Each name is followed by a space, the last one included.
    std::ostringstream text;
    for (uint32_t value = 0; value <= 6; ++value)
        text << static_cast<AudioCodec>(value) << ' ';
    EXPECT_EQ(text.str(), "none PCM AAC OPUS MP3 AC3 <unknown> ");
}

} // namespace
