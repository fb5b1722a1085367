/*
 * Forwards each liblog line to one process-wide sink, held in an atomic pointer so that it can be
 * swapped while other threads log.
 */
#include "LogHook.h"

#include <android/log.h>

#include <atomic>

namespace hostlog {

namespace {

std::atomic<Sink> gSink{nullptr};

void Logger(const __android_logger_data* data, const char* message) {
  const Sink sink = gSink.load();
  if (sink != nullptr) sink(data->priority, data->tag ? data->tag : "", message ? message : "");
}

void Drop(int, const char*, const char*) {}

}  // namespace

void Install(Sink sink) {
  // Stored first, so Logger finds the new sink from its first line.
  gSink.store(sink);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  __android_log_set_logger(Logger);
}

void Discard() { Install(Drop); }

}  // namespace hostlog
