#pragma once

#include <string>
#include <vector>

// GStreamer's own debug output (GST_DEBUG, --debug) held to the same rule as
// the program's log: no stream key or pass phrase in it. An element may print
// what it was given, a sink's location in an error, say; the log function
// installed here stands in for GStreamer's default one, writes each line as
// the default would, where the default would (GST_DEBUG_FILE, else stderr:
// openGstDebugFile), with every stream URL in it redacted (redactStreamUrl)
// and every secret of the destination in use masked in whatever form or
// piece it shows (SecretRuns): the structures GStreamer prints escape a ','
// as "\,", a URI it prints percent-encodes it. The secrets are published
// whole; a line is masked without a lock.
//
//   gst_init_check(&argc, &argv, &error);
//   installRedactingGstLog();                 // once, at start-up
//   ...
//   setGstLogSecrets({destination.mKey});     // before an element gets it

// Replaces GStreamer's default log function; idempotent.
void installRedactingGstLog();

// The secrets masked in every GStreamer line from now on, replacing the
// previous ones; empty texts are left out.
void setGstLogSecrets(std::vector<std::string> secrets);

// A GStreamer line as it is written: URLs redacted, the secrets masked.
std::string redactGstLogLine(const std::string& line);
