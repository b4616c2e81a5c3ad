// The one place where a processing task meets the field-mapping model: a run of the model over
// one device's samples, behind a small interface so that tests can put a failing model in.
#pragma once

#include <memory>

#include "fluxgrid/gorvresults.h"
#include "kvtypes/kvmatrix.h"

class GorvModelRun {
 public:
  GorvModelRun() = default;
  GorvModelRun(const GorvModelRun&) = delete;
  GorvModelRun& operator=(const GorvModelRun&) = delete;
  virtual ~GorvModelRun() = default;

  /// Batch run over N x 3 field samples and their vertical directions.
  virtual void process(const KvMatrix& field, const KvMatrix& vertical) = 0;
  /// Progress score 0..100 over every live sample so far.
  virtual int processLive(const KvMatrix& field, const KvMatrix& vertical) = 0;
  /// The finished result block; valid until the next call on this run.
  virtual const GorvResults& results() = 0;
};

typedef std::unique_ptr<GorvModelRun> (*GorvModelRunFactory)();

/// A run of the field-mapping model (or of a test's replacement).
std::unique_ptr<GorvModelRun> createGorvModelRun();
/// Replaces the model for every run created afterwards; null puts the real model back. Set while
/// no thread starts processing (a task's run is made by the thread that starts it).
void setGorvModelRunFactoryForTesting(GorvModelRunFactory factory);
