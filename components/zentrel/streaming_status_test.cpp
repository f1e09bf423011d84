/*
 * Checks what the streaming code reports and what it lets into its logs. TxByteStats turns running
 * byte counters into a bitrate and a pending count, which sendTxStreamingStatus packs into message
 * 121; a recording router keeps the words for comparison. The redaction tests are tables of URLs
 * beside the text that may be logged. The last test reads host names from a temporary file that
 * decides where TLS validation is relaxed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "message_router/testing/recording_router.h"
#include "stream_url/stream_url_redaction.h"
#include "streaming_status_report.h"
#include "tls_validation_setting.h"
#include "tx_byte_stats.h"
#include "util/testing/log_capture.h"

namespace {

// The text that operator<< writes, to compare it as a whole.
std::string text(const TxByteStats& stats)
{
    std::ostringstream out;
    out << stats;
    return out.str();
}

// update takes the running totals of sent and acknowledged bytes and works on the difference from
// the call before, with zero as the first base. The constructor's 10 is the period in seconds by
// which the kilobits are divided.
TEST(TxByteStats, BitrateCountsAcknowledgedWholeKilobytesPerInterval)
{
    TxByteStats stats(10);
    // 5,004,242 bytes acknowledged in the first period: 5004 kB * 8 / 10.
    EXPECT_EQ(stats.update(5766824, 5004242), std::optional<unsigned>(1));
    EXPECT_EQ(stats.bitrate(), 4003u);
    // 5766824 sent less 5004242 acknowledged.
    EXPECT_EQ(stats.pendingBytes(), 762582u);
    EXPECT_EQ(text(stats), "Bitrate 4003 Kbps, Sent 5004242 bytes, TX Pending 762582 bytes");
    // Nothing acknowledged since: status 0, bitrate 0.
    EXPECT_EQ(stats.update(5766824, 5004242), std::optional<unsigned>(0));
    EXPECT_EQ(stats.bitrate(), 0u);
    // Fewer than 1000 bytes: status 1 at 0 kbit/s.
    EXPECT_EQ(stats.update(5767823, 5005241), std::optional<unsigned>(1));
    // 5005241 - 5004242 is 999 bytes, which is 0 whole kilobytes, though enough to count as
    // progress.
    EXPECT_EQ(stats.bitrate(), 0u);
}

TEST(TxByteStats, FallingCounterGivesNoReportAndBecomesTheBase)
{
    TxByteStats stats(10);
    ASSERT_EQ(stats.update(200000, 100000), std::optional<unsigned>(1));
    // The log level is global, so it is kept and put back for the tests that follow. It is raised
    // to let the rollover lines through to the capture.
    const int verbosity = Syslog::verbosity;
    setLogLevel(6);
    Testing::LogCapture capture;
    EXPECT_EQ(stats.update(50000, 60000), std::nullopt);
    const std::string log = capture.take();
    setLogLevel(verbosity);
    EXPECT_NE(log.find("Total bytes rollover"), std::string::npos) << log;
    EXPECT_NE(log.find("pipeline stats rollover occurred: sent (200000 --> 50000) acked (100000 --> 60000)"),
              std::string::npos)
        << log;
    // Still from the first update: 100 kB * 8 / 10.
    EXPECT_EQ(stats.bitrate(), 80u) << "the bitrate keeps its value";
    EXPECT_EQ(stats.update(90000, 80000), std::optional<unsigned>(1)) << "the next tick counts from the new base";
    // From 60000 to 80000 acknowledged bytes: 20 kB * 8 / 10. Counted from the old base of 100000,
    // the counter would have seemed to fall again.
    EXPECT_EQ(stats.bitrate(), 16u);
}

// Pending is sent less acknowledged, held within 32 bits at both ends: 1000 - 3000 gives 0 instead
// of wrapping round, and 4,999,999,000 is cut to the largest value.
TEST(TxByteStats, PendingBytesBounds)
{
    TxByteStats stats(10);
    (void)stats.update(1000, 3000);
    EXPECT_EQ(stats.pendingBytes(), 0u) << "sent below acknowledged";
    (void)stats.update(3000 + 5000000000ull, 4000);
    EXPECT_EQ(stats.pendingBytes(), 0xFFFFFFFFu);
    stats.reset();
    EXPECT_EQ(text(stats), "Bitrate 0 Kbps, Sent 0 bytes, TX Pending 0 bytes");
    TxByteStats off(0);
    // A period of zero gives no report, so nothing is divided by it.
    EXPECT_EQ(off.update(1000, 1000), std::nullopt);
}

// The stats are updated once, so all rows share a bitrate of 2000 kB * 8 / 10 = 1600 and 500000
// pending bytes; only the status differs. Some statuses are renumbered on the way out: 6 is sent
// as 8, 7 as 6, 8 as 7 and 13 as 3.
TEST(StreamingStatusReport, WordsOfTheSendersAndAFailedSend)
{
    Testing::RecordingRouter router;
    TxByteStats stats(10);
    (void)stats.update(2500000, 2000000);
    struct Row {
        unsigned status;
        uint32_t code;
    };
    for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{5, 5}, Row{6, 8}, Row{7, 6}, Row{8, 7}, Row{13, 3}})
        ASSERT_EQ(sendTxStreamingStatus(router, row.status, stats), STATUS_OK);
    const auto sent = router.sentOn(121);
    // Stops here on a wrong count, as the lines below index into the list.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[1], (std::vector<uint32_t>{1, 1600, 500000, 0, 0}));
    // In the order of the rows sent above.
    const std::vector<uint32_t> codes = {0, 1, 5, 8, 6, 7, 3};
    for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(sent[i][0], codes[i]) << "row " << i;

    ASSERT_EQ(sendNdiReceiverStatus(router, 0), STATUS_OK);
    EXPECT_EQ(router.sentOn(121).back(), (std::vector<uint32_t>{1, 0, 0, 0, 0})) << "code 1 also with no receiver";

    router.setSendResult(STATUS_FAILED);
    Testing::LogCapture capture;
    EXPECT_EQ(sendNdiReceiverStatus(router, 3), STATUS_FAILED);
    EXPECT_NE(capture.take().find("Failed to send streaming status update"), std::string::npos);
}

// An RTMP URL keeps its application and loses the rest of the path and the whole query. An SRT
// query is handled name by name, so harmless settings stay readable; a '#' hides all that follows
// it. The scheme in capitals gets no such treatment and loses its query whole. An empty value
// stays empty, and text that is no URL is unchanged.
TEST(StreamUrlRedaction, HidesKeysAndSecretQueryValues)
{
    struct Row {
        const char* url;
        const char* logged;
    };
    for (const Row& row : {
             Row{"rtmp://127.0.0.1:1935/live/abcd-efgh", "rtmp://127.0.0.1:1935/live/****"},
             Row{"rtmps://a.example/app/inst/key?x=1", "rtmps://a.example/app/****"},
             Row{"rtmp://host/live", "rtmp://host/live"},
             Row{"srt://h:9000?mode=caller&passphrase=0123456789", "srt://h:9000?mode=caller&passphrase=****"},
             Row{"rtmp://srt://h:9000/p?streamid=#!::r=live&passphrase=abcdefghijk&mode=caller",
                 "rtmp://srt://h:9000/****?streamid=#****"},
             Row{"srt://h:9000?mode=listener", "srt://h:9000?mode=listener"},
             // Every form the parser takes as RTMP: the key never shows.
             Row{"rtmp://h:1935/live/abcd-efgh/", "rtmp://h:1935/live/****"},
             Row{"RTMP://h:1935/live/abcd-efgh", "RTMP://h:1935/live/****"},
             Row{"Rtmps://h/live/abcd-efgh", "Rtmps://h/live/****"},
             Row{"rtmp://h:1935/live/abcd-efgh?next=/x", "rtmp://h:1935/live/****"},
             Row{"rtmp://user:s3cret-pw@h:1935/live/cam1", "rtmp://user:****@h:1935/live/****"},
             Row{"rtmp://tokenonly@h/live/cam1", "rtmp://****@h/live/****"},
             Row{"rtmp://h/live?key=abcd-efgh", "rtmp://h/live?****"},
             Row{"rtmp://h?key=abcd-efgh", "rtmp://h?****"},
             Row{"SRT://h:9000?passphrase=0123456789", "SRT://h:9000?****"},
             Row{"srt://h:9000?PassPhrase=0123456789&StreamId=abc", "srt://h:9000?PassPhrase=****&StreamId=****"},
             Row{"srt://h:9000?auth=tok-123&mode=caller", "srt://h:9000?auth=****&mode=caller"},
             Row{"srt://h:9000?mode=caller&AuthToken=tok-123", "srt://h:9000?mode=caller&AuthToken=****"},
             // Names as the SRT sink reads them (percent-decoded), ';' inside
             // a value, and every value but a plain mode or latency hidden.
             Row{"srt://h:9000?mode=listener&pass%70hrase=0123456789", "srt://h:9000?mode=listener&pass%70hrase=****"},
             Row{"srt://h:9000?mode=caller&stream%69d=#!::r=live,u=cam", "srt://h:9000?mode=caller&stream%69d=#****"},
             Row{"srt://h:9000?mode=caller;passphrase=0123456789", "srt://h:9000?mode=caller;passphrase=****"},
             Row{"srt://h:9000?mode=caller;0123456789", "srt://h:9000?mode=caller;****"},
             // A ';' inside a passphrase: what follows it is no name to show.
             Row{"srt://h:9000?mode=caller&passphrase=Kq4;Zwq=%26x", "srt://h:9000?mode=caller&passphrase=****;****"},
             Row{"srt://h:9000?mode=caller%26passphrase=0123456789", "srt://h:9000?mode=****"},
             Row{"srt://h:9000?m%6Fde=listener&latency=200&pbkeylen=32&tok-123",
                 "srt://h:9000?m%6Fde=listener&latency=200&pbkeylen=****&****"},
             Row{"srt://h:9000?mode=caller&passphrase=", "srt://h:9000?mode=caller&passphrase="},
             Row{"no url at all", "no url at all"},
         })
        EXPECT_EQ(redactStreamUrl(row.url), row.logged) << row.url;
}

TEST(StreamUrlRedaction, SecretsAndKeysForLogLinesShowNeitherTextNorLength)
{
    EXPECT_EQ(maskSecret("abcd-efgh-ijkl"), "****");
    EXPECT_EQ(maskSecret("ab"), "****");
    EXPECT_EQ(maskSecret(""), "");
    struct Row {
        const char* url;
        const char* key;
        const char* logged;
    };
    for (const Row& row : {
             Row{"rtmp://host/live/abcd-efgh-ijkl", "abcd-efgh-ijkl", "rtmp://host/live/****"},
             Row{"rtmp://host/live/secretkey1", "", "rtmp://host/live/****"},
             Row{"rtmp://host/live/secretkey1/", "secretkey1", "rtmp://host/live/****"},
             Row{"rtmp://host/live", "", "rtmp://host/live"},
             Row{"rtmp://host/abcd-efgh", "abcd-efgh", "rtmp://host/****"},
             Row{"srt://host:9000?passphrase=x", "", "srt://host:9000?passphrase=****"},
         })
        EXPECT_EQ(maskUrlKey(row.url, row.key), row.logged) << row.url;
}

TEST(TlsValidationSetting, OnlyListedHostsAreRelaxed)
{
    // mkstemp writes the final name into this array, so it cannot be a string constant.
    char path[] = "/tmp/tls-relaxed-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the first lookup. The lines cover a comment, blanks around a name and a comment
    // behind one.
    std::ofstream(path) << "# deployments\n  studio.example  \nother.example # comment\n";
    EXPECT_TRUE(tlsValidationRelaxedFor("studio.example", path));
    EXPECT_TRUE(tlsValidationRelaxedFor("other.example", path));
    // A listed name must match as a whole; its beginning is not enough.
    EXPECT_FALSE(tlsValidationRelaxedFor("studio", path));
    EXPECT_FALSE(tlsValidationRelaxedFor("", path));
    // A file that cannot be opened relaxes no host.
    EXPECT_FALSE(tlsValidationRelaxedFor("studio.example", "/nonexistent/setting"));
    unlink(path);
}

} // namespace
