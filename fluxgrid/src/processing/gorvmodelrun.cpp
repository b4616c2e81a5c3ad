#include "gorvmodelrun.h"

#include <atomic>

#if __has_include("fluxgrid/qongorv.h")
#include "fluxgrid/qongorv.h"
#define FLUXGRID_HAVE_QONGORV 1
#endif

namespace {

#ifdef FLUXGRID_HAVE_QONGORV
template <typename M>
concept FullModel = requires(M& m, const KvMatrix& a) {
  m.process(a, a);
  m.processLive(a, a);
  m.results();
};

inline const GorvResults& asBlock(const GorvResults* block) { return *block; }
inline const GorvResults& asBlock(const GorvResults& block) { return block; }

/// Runs the model's pipeline. While the model offers only its first stages, a batch run is the
/// ellipsoid fit and the sample selection, and the live score is the selection's coverage.
template <typename M>
class QonGorvRun : public GorvModelRun {
 public:
  void process(const KvMatrix& field, const KvMatrix& vertical) override {
    if constexpr (FullModel<M>) {
      m_model.process(field, vertical);
    } else {
      m_model.loadSamples(field, vertical);
      m_staged = m_model.resultBlockRef();
      m_staged.status = 4;
      m_model.fitEllipsoid();
      m_model.selectSamples();
      m_model.updateResults();
      m_staged = m_model.resultBlockRef();
      m_staged.valid = 1;
      m_staged.status = 3;
    }
  }
  int processLive(const KvMatrix& field, const KvMatrix& vertical) override {
    if constexpr (FullModel<M>) {
      return m_model.processLive(field, vertical);
    } else {
      m_model.loadSamples(field, vertical);
      m_model.fitEllipsoid();
      m_model.selectSamples();
      m_model.updateResults();
      const double coverage = m_model.resultBlockRef().coverage;
      return coverage >= 100.0 ? 100 : coverage <= 0.0 ? 0 : static_cast<int>(coverage);
    }
  }
  const GorvResults& results() override {
    if constexpr (FullModel<M>) {
      return asBlock(m_model.results());
    } else {
      return m_staged;
    }
  }

 private:
  M m_model;
  GorvResults m_staged;
};

std::unique_ptr<GorvModelRun> createModelRun() { return std::make_unique<QonGorvRun<QonGorv>>(); }
const bool kModelComplete = FullModel<QonGorv>;
#else
/// Without a model: the samples pass through unchanged (D identity, o zero), every sample selected.
class PassThroughRun : public GorvModelRun {
 public:
  void process(const KvMatrix& field, const KvMatrix& /*vertical*/) override {
    m_results = GorvResults();
    m_results.status = 4;
    KvMatrix d(3, 3);
    for (int i = 0; i < 3; ++i) d(i, i) = 1.0;
    m_results.softIron = d;
    m_results.hardIron = KvVector(3);
    m_results.calibratedField = field;
    m_results.selectedCalibratedField = field;
    KvVector mask(field.rows());
    for (KvSize i = 0; i < field.rows(); ++i) mask.m_data[i] = 1.0;
    m_results.selectionMask = mask;
    m_results.is3D = 1;
    m_results.valid = 1;
    m_results.status = 3;
  }
  int processLive(const KvMatrix& field, const KvMatrix& /*vertical*/) override {
    return field.rows() >= 100 ? 100 : static_cast<int>(field.rows());
  }
  const GorvResults& results() override { return m_results; }

 private:
  GorvResults m_results;
};

std::unique_ptr<GorvModelRun> createModelRun() { return std::make_unique<PassThroughRun>(); }
const bool kModelComplete = false;
#endif

std::atomic<GorvModelRunFactory> g_factory{nullptr};

}  // namespace

std::unique_ptr<GorvModelRun> createGorvModelRun() {
  const GorvModelRunFactory factory = g_factory.load();
  return factory ? factory() : createModelRun();
}

void setGorvModelRunFactoryForTesting(GorvModelRunFactory factory) { g_factory.store(factory); }

bool gorvModelIsComplete() { return kModelComplete; }
