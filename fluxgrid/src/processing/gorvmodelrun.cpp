/*
 * Wraps a QonGorv behind the run interface and hands out either that wrapper or whatever a test
 * factory makes, chosen afresh at each createGorvModelRun call.
 */
#include "gorvmodelrun.h"

#include "fluxgrid/qongorv.h"

namespace {

/// The field-mapping model behind the run interface.
class QonGorvRun : public GorvModelRun {
 public:
  void process(const KvMatrix& field, const KvMatrix& vertical) override { m_model.process(field, vertical); }
  int processLive(const KvMatrix& field, const KvMatrix& vertical) override {
    return m_model.processLive(field, vertical);
  }
  // Refers to the block behind the model's pointer, so a caller must copy it to keep it.
  const GorvResults& results() override { return *m_model.results(); }

 private:
  QonGorv m_model;
};

GorvModelRunFactory g_factory = nullptr;  // see setGorvModelRunFactoryForTesting

}  // namespace

std::unique_ptr<GorvModelRun> createGorvModelRun() {
  return g_factory ? g_factory() : std::make_unique<QonGorvRun>();
}

void setGorvModelRunFactoryForTesting(GorvModelRunFactory factory) { g_factory = factory; }
