/* Native helpers of the Mono test, for what must not run managed code.
 *
 * The log capture: liblog calls its logger on whichever thread the library
 * logs from, the library's own workers included. A managed logger would
 * attach those threads to the runtime, and Mono's shutdown then waits for
 * ever for threads that never return to managed code; this logger keeps the
 * lines here and the test reads them.
 *
 * The render event: the engine's render thread calls a plugin's render-event
 * function from native code; so does LumoTest_IssuePluginEvent.
 *
 * The return register: what a runtime that reads a C bool as a 4-byte BOOL
 * would see (LumoTest_ReturnRegister).
 *
 * Threads: the logger runs on any thread; the other functions on the test's
 * threads. One mutex guards the lines. The lines live until Clear. */

#define _GNU_SOURCE
#include <android/log.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef struct {
  int priority;
  int tid;
  char* text;
} Line;

static pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
static Line* gLines = NULL;
static int gCount = 0;
static int gCapacity = 0;
static int gRecording = 1;

static void Logger(const struct __android_logger_data* data, const char* message) {
  const int tid = (int)gettid();
  pthread_mutex_lock(&gMutex);
  if (gRecording && gCount == gCapacity) {
    const int capacity = gCapacity * 2 + 64;
    Line* grown = realloc(gLines, sizeof(Line) * (size_t)capacity);
    if (grown != NULL) {
      gLines = grown;
      gCapacity = capacity;
    }
  }
  if (gRecording && gCount < gCapacity) {
    gLines[gCount].priority = data->priority;
    gLines[gCount].tid = tid;
    gLines[gCount].text = strdup(message != NULL ? message : "");
    ++gCount;
  }
  pthread_mutex_unlock(&gMutex);
}

EXPORT void LumoTest_InstallLogger(void) {
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  __android_log_set_logger(Logger);
}

/* 0 drops the lines that arrive (a loop of many calls would pile them up). */
EXPORT void LumoTest_RecordLog(int on) {
  pthread_mutex_lock(&gMutex);
  gRecording = on;
  pthread_mutex_unlock(&gMutex);
}

EXPORT void LumoTest_ClearLog(void) {
  pthread_mutex_lock(&gMutex);
  for (int i = 0; i < gCount; ++i) free(gLines[i].text);
  gCount = 0;
  pthread_mutex_unlock(&gMutex);
}

EXPORT int LumoTest_LogCount(void) {
  pthread_mutex_lock(&gMutex);
  const int n = gCount;
  pthread_mutex_unlock(&gMutex);
  return n;
}

/* Line `index`: its priority and thread, and its text cut to size - 1 bytes;
 * returns the text's full length, or -1 past the end. */
EXPORT int LumoTest_LogLine(int index, int* priority, int* tid, char* text, int size) {
  int length = -1;
  pthread_mutex_lock(&gMutex);
  if (index >= 0 && index < gCount) {
    *priority = gLines[index].priority;
    *tid = gLines[index].tid;
    length = (int)strlen(gLines[index].text);
    if (size > 0) {
      const int n = length < size - 1 ? length : size - 1;
      memcpy(text, gLines[index].text, (size_t)n);
      text[n] = 0;
    }
  }
  pthread_mutex_unlock(&gMutex);
  return length;
}

typedef void (*RenderEvent)(int eventId);

EXPORT void LumoTest_IssuePluginEvent(RenderEvent callback, int eventId) { callback(eventId); }

/* x86-64 returns a C bool in AL and leaves the rest of EAX unspecified; a
 * caller that reads a 4-byte BOOL takes all of EAX. The call goes through a
 * pointer of another return type on purpose: it reads the register, not the
 * C value. */
typedef uint32_t (*ReturnsRegister)(void);

EXPORT uint32_t LumoTest_ReturnRegister(void* function) {
  ReturnsRegister call;
  memcpy(&call, &function, sizeof(call));
  return call();
}
