/*
 * Checks creation by factory name, the fatal end for an unknown factory, and how a parsed bin
 * treats errors and unlinked pads. No bin takes the elements made here, so a test that gets one
 * sinks and releases it itself.
 */
#include "gst_pipeline/element.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace {

TEST(Element, MakesTheElementByFactory)
{
    Element element;
    EXPECT_EQ(element.element(), nullptr);
    element.make("identity", "pass");
    ASSERT_NE(element.element(), nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(element.element()), "pass");
    gst_object_unref(gst_object_ref_sink(element.element()));
}

TEST(ElementDeathTest, MissingFactoryLogsAndEndsTheProgram)
{
    // This style runs the test binary again for the child instead of only forking, since a forked
    // copy would lack the threads of its parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setLogOutput(2);
            Element element;
            element.make("nosuchelement", "input");
        },
        "Invalid element type nosuchelement name input");
}

TEST(GstParseBin, ParseErrorIsLoggedAndTheParsedBinKept)
{
    std::string log;
    {
        Testing::LogCapture capture;
        GstParseBin bin("fakesrc ! nosuchelement ! fakesink", false);
        log = capture.take();
        // After an error the parser can give back a partial bin or null, hence the check.
        if (bin.element())
            gst_object_unref(gst_object_ref_sink(bin.element()));
    }
    EXPECT_NE(log.find("Error while parsing source bin description:no element \"nosuchelement\""), std::string::npos)
        << log;
}

TEST(GstParseBin, GhostPadsForUnlinkedPadsWhenAsked)
{
    GstParseBin bin("identity", true);
    ASSERT_NE(bin.element(), nullptr);
    // Each pad comes back as a new reference, or null when there is none, so it is released
    // separately from the bin.
    GstPad* sink = gst_element_get_static_pad(bin.element(), "sink");
    GstPad* src = gst_element_get_static_pad(bin.element(), "src");
    EXPECT_NE(sink, nullptr);
    EXPECT_NE(src, nullptr);
    if (sink)
        gst_object_unref(sink);
    if (src)
        gst_object_unref(src);
    gst_object_unref(gst_object_ref_sink(bin.element()));
}

} // namespace
