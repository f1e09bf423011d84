// The send pipelines' graphs as their options shape them (built and
// configured, not played).
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "gst_pipeline/codec_config_factory.h"
#include "message_router/testing/recording_router.h"
#include "options.h"
#include "streaming_tx_ndi_pipeline.h"
#include "streaming_tx_rtmp_pipeline.h"
#include "streaming_tx_srt_pipeline.h"
#include "util/testing/log_capture.h"

namespace {

// The packed format that configureFor puts into the configurations here, so the graphs of the
// different pipelines are shaped for the same video.
constexpr uint32_t kNv12_1080p = 0x021CF013;

// Each id becomes a boolean option set to true, like a bare switch on a command line. An option
// with a value of another type has to be pushed onto the result afterwards, as the RTMP rows do
// with kOptAudioCount.
PipelineOptions flags(std::initializer_list<uint32_t> ids)
{
    PipelineOptions options;
    for (uint32_t id : ids)
        options.push_back(std::make_shared<PipelineOptionValue<bool>>(id, true));
    return options;
}

// Completes the pipeline's default configuration ahead of configureElements. The ASSERT ends this
// helper and not the calling test, which would go on with a half-filled configuration, though
// already marked as failed. A null url leaves mStreamUrl as getDefaultConfig left it, and so does
// a text that does not parse.
void configureFor(PipelineBase& pipeline, PipelineConfig& config, const char* url)
{
    ASSERT_EQ(pipeline.getDefaultConfig(config), STATUS_OK);
    config.mVideoFormat = PackedVideoFormat(kNv12_1080p);
    config.mFrameRate = FrameRate::Fps30;
    config.mAudioCount = 2;
    // H.265 is asked for whatever the pipeline, which lets the RTMP rows see configureElements
    // replace it with H.264. The call takes the configuration itself, so it comes after the format
    // and the frame rate.
    config.mCodecConfig = makeCodecConfig(config, CodecConfig::Codec::H265, QualityPreset(1), 0);
    if (url) {
        const std::optional<StreamUrlParser> parsed = StreamUrlParser::parse(url);
        if (parsed)
            config.mStreamUrl = std::make_unique<StreamUrlParser>(*parsed);
    }
}

// Finds the element at any depth, since gst_bin_get_by_name also searches the bins inside the
// pipeline.
bool has(PipelineBase& pipeline, const char* name)
{
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), name);
    // The lookup returns a reference of its own; unless dropped, it would keep the element alive
    // past its pipeline. Afterwards the pointer is compared with null and not dereferenced.
    if (element)
        gst_object_unref(element);
    return element != nullptr;
}

// A sink pad of the muxer made from its request template of that name.
bool muxerHasPad(PipelineBase& pipeline, const char* templateName)
{
    GstElement* muxer = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), "muxer");
    bool found = false;
    // Without a muxer the list is null, the loop does not run and the answer is false.
    for (GList* pads = muxer ? GST_ELEMENT(muxer)->sinkpads : nullptr; pads; pads = pads->next) {
        GstPadTemplate* padTemplate = GST_PAD_PAD_TEMPLATE(GST_PAD(pads->data));
        // The name compared is the template's, such as "audio" or "video" on the FLV muxer, and
        // not the name of the pad. A pad made without a template does not count.
        found = found || (padTemplate && g_str_equal(GST_PAD_TEMPLATE_NAME_TEMPLATE(padTemplate), templateName));
    }
    if (muxer)
        gst_object_unref(muxer);
    return found;
}

// One set of options and the graph it must give. audioBin stands for both the audio bin and the
// muxer's audio pad, passThrough tells which of two sorter elements must exist, and latency is the
// muxer's property in nanoseconds.
struct RtmpRow {
    const char* label;
    PipelineOptions options;
    bool audioBin;
    bool passThrough;
    guint64 latency;
};

// Builds and configures one pipeline per row and then looks into the bin by element name. All rows
// use the test sink, so they need no destination and must leave message 121 unsent.
TEST(StreamTxRtmpPipelineGraph, OptionsShapeTheAudioBranchAndTheSorter)
{
    // flags() makes only booleans, so the zero count is added by hand.
    PipelineOptions noAudioCount = flags({kOptFakesrc, kOptFakesink});
    noAudioCount.push_back(std::make_shared<PipelineOptionValue<unsigned int>>(kOptAudioCount, 0u));
    const RtmpRow rows[] = {
        {"capture audio: ordered, 1 s of muxer latency", flags({kOptFakesrc, kOptFakesink}), true, false, 1000000000},
        {"--audio-count 0: the test audio, pass-through, 1 s of muxer latency", noAudioCount, true, true, 1000000000},
        {"--no-audio: no audio branch, no audio pad", flags({kOptFakesrc, kOptFakesink, kOptNoAudio}), false, false,
         1000000000},
        {"--no-input: the test audio all the same, 1 s of muxer latency",
         flags({kOptNoInput, kOptFakesink, kOptNoAudio}), true, true, 1000000000},
    };
    for (const RtmpRow& row : rows) {
        SCOPED_TRACE(row.label);
        // Declared before the pipeline and therefore destroyed after it, as the pipeline is given
        // a reference to it.
        Testing::RecordingRouter router;
        // The second argument selects the secure variant: false here, true in the RTMPS test
        // below.
        MuxedSend<StreamTxRtmpPipeline> pipeline(router, false, row.options);
        ASSERT_EQ(pipeline.build(), STATUS_OK);
        PipelineConfig config;
        configureFor(pipeline, config, nullptr);
        ASSERT_EQ(pipeline.configureElements(config), STATUS_OK);
        EXPECT_EQ(has(pipeline, "audioObjBin"), row.audioBin);
        // The bin and the pad are checked together: an audio pad requested from the muxer but
        // never fed could hold up its output.
        EXPECT_EQ(muxerHasPad(pipeline, "audio"), row.audioBin);
        EXPECT_TRUE(muxerHasPad(pipeline, "video"));
        // The two names exclude each other: "AVSortVOutQ" belongs to the pass-through form and
        // "AVSortVidSrc" to the ordering one. Checking both catches a graph that contains both
        // forms or neither.
        EXPECT_EQ(has(pipeline, "AVSortVOutQ"), row.passThrough);
        EXPECT_EQ(has(pipeline, "AVSortVidSrc"), !row.passThrough);
        GstElement* muxer = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), "muxer");
        // Starts at a value that no row expects, so a read that leaves the variable untouched
        // fails the comparison.
        guint64 latency = 1;
        g_object_get(muxer, "latency", &latency, nullptr);
        gst_object_unref(muxer);
        EXPECT_EQ(latency, row.latency);
        EXPECT_EQ(config.mCodecConfig->mCodec, CodecConfig::Codec::H264) << "FLV carries H.264 here";
        // Ends the run before the router is checked, so a report sent at the end would be caught
        // too.
        pipeline.onRunEnd();
        EXPECT_TRUE(router.sentOn(121).empty()) << "the test sink reports nothing";
    }
}

// Without kOptFakesink the real sink is configured, and it needs an application and a stream key.
// The first URL has a single path segment, the second case has no URL at all. Both must be refused
// in the same way and leave the pipeline open to another configuration.
TEST(StreamTxRtmpPipelineGraph, DestinationsTheSinkCannotUseFailTheConfiguration)
{
    // The casts give the list one element type; a bare nullptr beside a string would leave none to
    // deduce.
    for (const char* url : {static_cast<const char*>("rtmp://127.0.0.1/onlyapp"), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(url ? url : "(none)");
        Testing::RecordingRouter router;
        MuxedSend<StreamTxRtmpPipeline> pipeline(router, false, flags({kOptFakesrc, kOptAudioFakesrc}));
        ASSERT_EQ(pipeline.build(), STATUS_OK);
        PipelineConfig config;
        configureFor(pipeline, config, url);
        EXPECT_EQ(pipeline.configureElements(config), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(pipeline.allowReconfiguration());
        pipeline.onRunEnd();
        // Two reports, in this order, once the run has ended: first word 6 and then 3. In the
        // table of the StreamingStatusReport test these are the codes for statuses 7 and 13. The
        // other words are 0, as nothing was transmitted.
        EXPECT_EQ(router.sentOn(121), (std::vector<std::vector<uint32_t>>{{6, 0, 0, 0, 0}, {3, 0, 0, 0, 0}}));
    }
}

// Checks the settings that reach the real sink. The URL given first has the application "live" and
// is then replaced by a target whose application is "live2", so the value read back shows which of
// the two was used.
TEST(StreamTxRtmpPipelineGraph, ApplicationOverrideAndSecureType)
{
    Testing::RecordingRouter router;
    MuxedSend<StreamTxRtmpPipeline> pipeline(router, true, flags({kOptFakesrc, kOptAudioFakesrc}));
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    PipelineConfig config;
    configureFor(pipeline, config, "rtmps://127.0.0.1:4443/live/key");
    // Checked ahead of configureElements: the type comes with the default configuration of a
    // pipeline made as secure, not from the URL's scheme.
    EXPECT_EQ(config.mType, PipelineConfig::Type::StreamTxRTMPS);
    // A named target's own application for the sink: YouTube's, over RTMPS.
    config.mStreamUrl = std::make_unique<StreamUrlParser>(
        StreamUrlParser::setDefaultTarget(static_cast<unsigned>(StreamingTarget::YouTube), 2, "key"));
    ASSERT_EQ(pipeline.configureElements(config), STATUS_OK);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), "rtmp2sink");
    // g_object_get hands out a copy of the string, which the test frees below.
    gchar* application = nullptr;
    // From here on this variable hides the helper flags() in this test.
    guint flags = 0;
    g_object_get(sink, "application", &application, "tls-validation-flags", &flags, nullptr);
    EXPECT_STREQ(application, "live2");
    EXPECT_EQ(flags, guint(G_TLS_CERTIFICATE_VALIDATE_ALL)) << "certificates are checked in full";
    g_free(application);
    gst_object_unref(sink);
    pipeline.onRunEnd();
}

// With the test sinks the NDI pipeline must be configurable without a URL, contain stand-alone
// sinks for video, preview and audio, and stay silent on message 121 even when the run ends.
TEST(StreamTxNdiPipelineGraph, TestSinksTakeTheEncodedStreams)
{
    Testing::RecordingRouter router;
    StreamTxNdiPipeline pipeline(router, flags({kOptFakesrc, kOptAudioFakesrc, kOptFakesink}));
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    PipelineConfig config;
    configureFor(pipeline, config, nullptr);
    ASSERT_EQ(pipeline.configureElements(config), STATUS_OK);
    for (const char* name : {"fakevideosink", "previewFakeSink", "fakeaudiosink", "previewDownscaleCaps"})
        EXPECT_TRUE(has(pipeline, name)) << name;
    EXPECT_FALSE(has(pipeline, "previewRateConvert")) << "a synthetic source needs no rate conversion";
    pipeline.onRunEnd();
    EXPECT_TRUE(router.sentOn(121).empty()) << "no sender, no receiver reports";
}

// A rate above 30 has its numerator halved once and keeps its denominator: 60000/1001, about
// 59.94, becomes 30000/1001. Rates up to 30 pass unchanged. 240 becomes 120, so the result can
// still lie above 30.
TEST(StreamTxNdiPipelineRates, PreviewHalvesRatesAboveThirty)
{
    struct Row {
        int num, den, previewNum, previewDen;
    };
    for (const Row& row : {Row{25, 1, 25, 1}, Row{30000, 1001, 30000, 1001}, Row{30, 1, 30, 1}, Row{50, 1, 25, 1},
                           Row{60000, 1001, 30000, 1001}, Row{48000, 1001, 24000, 1001}, Row{240, 1, 120, 1}}) {
        const CapsFrameRate preview = StreamTxNdiPipeline::previewRate({row.num, row.den});
        EXPECT_EQ(preview.numerator, row.previewNum) << row.num << "/" << row.den;
        EXPECT_EQ(preview.denominator, row.previewDen) << row.num << "/" << row.den;
    }
}

// The factory of the element of that name, "" without one.
std::string factoryOf(PipelineBase& pipeline, const char* name)
{
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), name);
    if (!element)
        return "";
    GstElementFactory* factory = gst_element_get_factory(element);
    // The name is copied into the string before the element's reference is dropped. The factory is
    // borrowed from the element and must not be released here.
    const std::string text = factory ? GST_OBJECT_NAME(factory) : "";
    gst_object_unref(element);
    return text;
}

// Counts the sink pads whatever their template, where muxerHasPad looks for one by name. Without a
// muxer the count is 0, which no row accepts.
guint muxerSinkPads(PipelineBase& pipeline)
{
    GstElement* muxer = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), "muxer");
    const guint pads = muxer ? muxer->numsinkpads : 0;
    if (muxer)
        gst_object_unref(muxer);
    return pads;
}

// One set of options and the SRT graph it must give. An empty audioSource matches what factoryOf
// returns for a missing element, so the same comparison covers the rows without audio. probe
// stands for the element "encProbeIdentity".
struct SrtAudioRow {
    const char* label;
    PipelineOptions options;
    const char* audioSource; // its factory, "" for no audio branch
    bool probe;
    bool passThrough;
};

// The SRT stream has RTMP's live muxer: the sorter between the encoders and
// the muxer, and the same latency.
TEST(StreamTxSrtPipelineGraph, OptionsShapeTheAudioBranchAndTheSorter)
{
    // In these rows the sorter orders the streams exactly where the audio comes from alsasrc; the
    // test audio and a missing audio branch go with pass-through. The probe point is a separate
    // matter: --fakesrc has it, while --no-input has the same test audio without it.
    const SrtAudioRow rows[] = {
        {"capture audio with the sync's probe point, ordered", flags({kOptFakesink}), "alsasrc", true, false},
        {"--no-avsync: capture audio without the probe point", flags({kOptFakesink, kOptNoAvsync}), "alsasrc", false,
         false},
        {"--audio-fakesrc: the test audio with the sync's probe point, pass-through",
         flags({kOptFakesink, kOptAudioFakesrc}), "audiotestsrc", true, true},
        {"--fakesrc: the test audio, pass-through", flags({kOptFakesrc, kOptFakesink}), "audiotestsrc", true, true},
        {"--no-audio: no audio branch", flags({kOptFakesrc, kOptFakesink, kOptNoAudio}), "", false, true},
        {"--no-input: the test audio", flags({kOptNoInput, kOptFakesink}), "audiotestsrc", false, true},
        {"--no-input --no-audio: no audio branch, unlike RTMP", flags({kOptNoInput, kOptFakesink, kOptNoAudio}), "",
         false, true},
    };
    for (const SrtAudioRow& row : rows) {
        SCOPED_TRACE(row.label);
        Testing::RecordingRouter router;
        MuxedSend<StreamTxSrtPipeline> pipeline(router, row.options);
        ASSERT_EQ(pipeline.build(), STATUS_OK);
        PipelineConfig config;
        configureFor(pipeline, config, nullptr);
        ASSERT_EQ(pipeline.configureElements(config), STATUS_OK);
        // True when the factory name is not empty, which decides between one and two muxer pads
        // below.
        const bool audio = *row.audioSource != 0;
        EXPECT_EQ(factoryOf(pipeline, "audioSource"), row.audioSource);
        EXPECT_EQ(has(pipeline, "encProbeIdentity"), row.probe);
        EXPECT_EQ(has(pipeline, "AVSortVOutQ"), row.passThrough);
        EXPECT_EQ(has(pipeline, "AVSortVidSrc"), !row.passThrough);
        EXPECT_EQ(muxerSinkPads(pipeline), audio ? 2u : 1u) << "the video's pad and the audio's";
        GstElement* muxer = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), "muxer");
        guint64 latency = 1;
        g_object_get(muxer, "latency", &latency, nullptr);
        gst_object_unref(muxer);
        EXPECT_EQ(latency, 1000000000u);
        pipeline.onRunEnd();
    }
}

// One URL and its outcome. mode and uri are read for accepted URLs only and are null otherwise.
// uri lists the parts that the sink's URI must contain and need not be complete: the row with the
// longest passphrase leaves that out.
struct SrtRow {
    const char* label;
    const char* url;
    StatusT result;
    const char* mode;
    const char* uri;
};

// Calls configureSrtSink directly, so a row's result depends on the URL alone. By these rows a
// caller needs a passphrase of 10 to 79 characters, while a listener may go without one; a
// passphrase that is given must be valid UTF-8 in either mode.
TEST(StreamTxSrtPipelineSink, UrlsBecomeSinkSettings)
{
    // The two strings must outlive the rows, which keep plain pointers into them. 79 and 80
    // characters lie on either side of the upper limit.
    const std::string longest = "srt://10.0.0.2:9000?mode=caller&pbkeylen=24&passphrase=" + std::string(79, 'p');
    const std::string tooLong = "srt://10.0.0.2:9000?mode=caller&passphrase=" + std::string(80, 'p');
    const char* kLongestPhraseUrl = longest.c_str();
    const char* kTooLongPhraseUrl = tooLong.c_str();
    const SrtRow rows[] = {
        {"caller, 10-character passphrase, no path", "srt://10.0.0.2:9000?mode=caller&passphrase=0123456789", STATUS_OK,
         "caller", "srt://10.0.0.2:9000?mode=caller&passphrase=0123456789"},
        {"caller, 9-character passphrase", "srt://10.0.0.2:9000?mode=caller&passphrase=012345678",
         STATUS_INVALID_PARAMETER, nullptr, nullptr},
        {"caller without passphrase", "srt://10.0.0.2:9000?mode=caller", STATUS_INVALID_PARAMETER, nullptr, nullptr},
        {"no mode", "srt://10.0.0.2:9000?passphrase=0123456789", STATUS_INVALID_PARAMETER, nullptr, nullptr},
        {"another mode", "srt://10.0.0.2:9000?mode=rendezvous", STATUS_INVALID_PARAMETER, nullptr, nullptr},
        {"listener", "srt://127.0.0.1:9001?mode=listener", STATUS_OK, "listener", "srt://127.0.0.1:9001?mode=listener"},
        {"rtmp://srt:// prefix with a path: cut to scheme, host and port",
         "rtmp://srt://10.0.0.2:9000/live?mode=caller&passphrase=0123456789", STATUS_OK, "caller",
         "srt://10.0.0.2:9000"},
        // What SRT takes at its bounds, and past them.
        {"caller, 79-character passphrase, key length 24", kLongestPhraseUrl, STATUS_OK, "caller",
         "srt://10.0.0.2:9000?mode=caller&pbkeylen=24"},
        {"caller, 80-character passphrase", kTooLongPhraseUrl, STATUS_INVALID_PARAMETER, nullptr, nullptr},
        {"caller, UTF-8 passphrase", "srt://10.0.0.2:9000?mode=caller&passphrase=Zr7L%C3%A4ngePhr", STATUS_OK, "caller",
         "srt://10.0.0.2:9000?mode=caller"},
        {"key length 33", "srt://10.0.0.2:9000?mode=caller&passphrase=0123456789&pbkeylen=33", STATUS_INVALID_PARAMETER,
         nullptr, nullptr},
        // Bytes the sink's structure would not hold: it would stream in clear.
        {"passphrase with a byte outside UTF-8", "srt://10.0.0.2:9000?mode=listener&passphrase=Zr7LongPhr%FF",
         STATUS_INVALID_PARAMETER, nullptr, nullptr},
        {"passphrase with an overlong NUL", "srt://10.0.0.2:9000?mode=caller&passphrase=Zr7LongPhr%C0%80",
         STATUS_INVALID_PARAMETER, nullptr, nullptr},
        {"passphrase with a surrogate", "srt://10.0.0.2:9000?mode=caller&passphrase=Zr7LongPhr%ED%A0%80",
         STATUS_INVALID_PARAMETER, nullptr, nullptr},
        {"stream id with a byte outside UTF-8", "srt://10.0.0.2:9000?mode=caller&passphrase=0123456789&streamid=cam%FF",
         STATUS_INVALID_PARAMETER, nullptr, nullptr},
    };
    for (const SrtRow& row : rows) {
        SCOPED_TRACE(row.label);
        Testing::RecordingRouter router;
        MuxedSend<StreamTxSrtPipeline> pipeline(router, flags({kOptFakesrc, kOptAudioFakesrc}));
        ASSERT_EQ(pipeline.build(), STATUS_OK);
        PipelineConfig config;
        configureFor(pipeline, config, row.url);
        // Makes sure that the URL parsed, so a refusal below comes from configureSrtSink and not
        // from a missing URL.
        ASSERT_TRUE(config.mStreamUrl);
        EXPECT_EQ(pipeline.configureSrtSink(config), row.result);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), "srtsink");
        if (row.result == STATUS_OK) {
            gchar* uri = nullptr;
            g_object_get(sink, "uri", &uri, nullptr);
            // The sink writes the query back in an order of its own.
            const std::string text = uri ? uri : "";
            const std::string wanted = row.uri;
            // Compares scheme, host and port. Without a '?' find returns npos and substr takes the
            // whole text, as for the row whose path is cut off.
            EXPECT_EQ(text.substr(0, text.find('?')), wanted.substr(0, wanted.find('?')));
            for (size_t at = wanted.find('?'); at != std::string::npos; at = wanted.find('&', at + 1)) {
                const std::string pair = wanted.substr(at + 1, wanted.find('&', at + 1) - at - 1);
                EXPECT_NE(text.find(pair), std::string::npos) << pair << " in " << text;
            }
            g_free(uri);
            GEnumValue* mode = nullptr;
            // An enum property is read into a gint; the class fetched below turns the number into
            // its nick, such as "caller".
            gint value = 0;
            g_object_get(sink, "mode", &value, nullptr);
            GEnumClass* modes = G_ENUM_CLASS(g_type_class_ref(
                G_PARAM_SPEC_VALUE_TYPE(g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "mode"))));
            mode = g_enum_get_value(modes, value);
            // The enum value belongs to the class, so it is used before the class reference is
            // released. An unknown number gives null and is compared as an empty text.
            EXPECT_STREQ(mode ? mode->value_nick : "", row.mode);
            g_type_class_unref(modes);
            // A listener without a caller goes on sending to nobody: a sink
            // that waited would hold the muxer, and the audio queued
            // meanwhile would be dropped, leaving holes once a caller came.
            if (std::string(row.mode) == "listener"
                && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "wait-for-connection")) {
                // Starts as TRUE, so the check passes only if the sink really reports FALSE. A
                // sink without this property is left out by the condition above.
                gboolean waits = TRUE;
                g_object_get(sink, "wait-for-connection", &waits, nullptr);
                EXPECT_FALSE(waits);
            }
            EXPECT_TRUE(router.sentOn(121).empty());
        } else {
            // One report with first word 6, read before onRunEnd and so without whatever the end
            // of the run may add.
            EXPECT_EQ(router.sentOn(121), (std::vector<std::vector<uint32_t>>{{6, 0, 0, 0, 0}}))
                << "refused as an invalid destination, reconfiguration allowed";
            EXPECT_TRUE(pipeline.allowReconfiguration());
        }
        // Taken before the branches and released after them, for accepted and refused URLs alike.
        gst_object_unref(sink);
        pipeline.onRunEnd();
    }
}

// srtsink's statistics as it reports them: a caller's own connection at the
// top, a listener's callers in the array "callers".
GstStructure* srtStats(std::initializer_list<std::pair<int, double>> top,
                       std::initializer_list<std::pair<int, double>> callers)
{
    // Each pair is {negotiated latency, round trip}, both in milliseconds. The caller owns the
    // returned structure and has to free it.
    GstStructure* stats = gst_structure_new_empty("application/x-srt-statistics");
    // The list serves as an optional value: a second pair would overwrite the fields of the first.
    for (const auto& [latency, rtt] : top)
        gst_structure_set(stats, "negotiated-latency-ms", G_TYPE_INT, latency, "rtt-ms", G_TYPE_DOUBLE, rtt, nullptr);
    // Without callers the field "callers" is absent, not an empty array.
    if (callers.size() == 0)
        return stats;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GValueArray* array = g_value_array_new(0);
    for (const auto& [latency, rtt] : callers) {
        GstStructure* caller = gst_structure_new("application/x-srt-statistics", "negotiated-latency-ms", G_TYPE_INT,
                                                 latency, "rtt-ms", G_TYPE_DOUBLE, rtt, nullptr);
        GValue entry = G_VALUE_INIT;
        g_value_init(&entry, GST_TYPE_STRUCTURE);
        // The value takes over the caller's structure. Appending copies the value into the array,
        // so the unset below frees this first copy.
        g_value_take_boxed(&entry, caller);
        g_value_array_append(array, &entry);
        g_value_unset(&entry);
    }
    GValue value = G_VALUE_INIT;
    g_value_init(&value, g_value_array_get_type());
    // Ownership moves on twice without a copy: the array into the value here, and the value into
    // the structure below. Neither is freed in this function.
    g_value_take_boxed(&value, array);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gst_structure_take_value(stats, "callers", &value);
    return stats;
}

// The expected times fit latency plus round trip plus 500 ms, rounded up: 120 + 0.4 + 500 gives
// 621. For the listener the middle caller decides with 2000 + 30.2 + 500, so 2531. The result is
// capped at 3000, and without a connection it is 0, without the margin.
TEST(StreamTxSrtPipelineEnd, TheEndOfStreamWaitsForTheSlowestReceiversLatency)
{
    struct Row {
        const char* label;
        GstStructure* stats;
        int64_t holdMs;
    } rows[] = {
        {"no connection: nothing to wait for", srtStats({}, {}), 0},
        {"a caller: latency, round trip and margin", srtStats({{120, 0.4}}, {}), 621},
        {"a listener: the slowest of its callers", srtStats({}, {{125, 1.0}, {2000, 30.2}, {400, 0.1}}), 2531},
        {"a latency beyond the cap", srtStats({{8000, 0.1}}, {}), 3000},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.label);
        // EXPECT and not ASSERT, so the structure is freed below even when the comparison fails.
        EXPECT_EQ(srtPlayoutHoldMs(row.stats), row.holdMs);
        gst_structure_free(row.stats);
    }
}

} // namespace
