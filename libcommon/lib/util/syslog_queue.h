#pragma once

#include <cstddef>

// Records bound for syslog leave the logging thread through a queue that one
// writer thread empties: a statement costs a copy and, when the writer is
// idle, one wake-up, never a send to a syslog that is slow or stuck (the
// services log two error lines for every audio block). After writing, the
// writer gathers records for a short while (tens of milliseconds) before it
// writes again, so that a steady stream of records wakes it once a while
// rather than once a record; a drain ends that wait. Records keep their
// order. While the writer is behind by more than a bound the newest records
// are dropped and counted, and the writer says how many once it catches up.
// Pending records are written at process exit (atexit), and a critical
// record waits until it and all before it are written, so that a program
// that stops right after one still leaves it in syslog. In a child after
// fork() records go straight to syslog.
namespace Syslog {

// Queues one record of the given priority (text as syslog is to get it).
void queueRecord(int priority, const char* text, std::size_t length);

// Waits, at most a few seconds, until every record queued so far has been
// handed to syslog; false when the writer did not get there.
bool drainRecords();

// Records dropped so far because the writer was behind.
std::size_t droppedRecords();

} // namespace Syslog
