/*
 * Keeps one process-wide message sink and routes CHOLMOD's reports into it. Setting and reading
 * the sink take the same mutex; cholmodErrorHandler composes the text and emitMessage delivers it.
 * Standard error serves until another sink is set, and again after a null journaller.
 */
#include "qon_solver/library.h"

#include <cstdio>
#include <mutex>

#include "kvcommon/journaller.h"
#include "locks.h"
#include "messages.h"

namespace qon_solver {

namespace {

// The sink without a journaller.
void toStandardError(int level, const std::string& text) {
  std::fprintf(stderr, "qon_solver [%d] %s\n", level, text.c_str());
}

// Never destroyed: a solve on a pool thread may still report while exit() runs static destructors.
MessageSink& currentSink() {
  static MessageSink& sink = *new MessageSink(toStandardError);
  return sink;
}

}  // namespace

KvVersion getDllVersion() { return KvVersion(1, 0, 0, 345, 124107, KvString("built on 2023-06-13")); }

void terminate() {}

void setMessageSink(MessageSink sink) {
  std::lock_guard<std::mutex> lock(detail::sinkMutex());
  currentSink() = std::move(sink);
}

void setJournaller(Journaller* journaller) {
  if (!journaller) {
    setMessageSink(toStandardError);
    return;
  }
  // The lambda keeps the bare pointer, so the journaller must outlive its use as sink, including
  // calls already under way when it is replaced.
  setMessageSink([journaller](int level, const std::string& text) {
    if (journaller->wouldLog(level)) journaller->log(level, "qon_solver " + text);
  });
}

namespace detail {

void emitMessage(int level, const std::string& text) {
  // The sink is copied under the lock and called after release, so it may itself set a sink or
  // emit a message without deadlock.
  MessageSink sink;
  {
    std::lock_guard<std::mutex> lock(detail::sinkMutex());
    sink = currentSink();
  }
  if (sink) sink(level, text);
}

void cholmodErrorHandler(int status, const char* file, int line, const char* message) {
  std::string text = "CHOLMOD ";
  text += status < 0 ? "error" : "warning";
  text += " (status " + std::to_string(status) + "): ";
  text += message ? message : "";
  if (file) text += " [" + std::string(file) + ":" + std::to_string(line) + "]";
  emitMessage(status < 0 ? 3 : 2, text);
}

}  // namespace detail

}  // namespace qon_solver
