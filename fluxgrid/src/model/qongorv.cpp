/*
 * Owns the state, parameter and result blocks of a QonGorv from construction to destruction and
 * forwards calls to them; updateResults refreshes the result block from the state.
 */
#include "fluxgrid/qongorv.h"

#include <memory>

QonGorv::QonGorv() : state(nullptr), resultBlock(nullptr), params(nullptr), initialised(0) {
  // The unique_ptrs free the earlier blocks if a later new throws, since the destructor does not
  // run for a half-built object.
  std::unique_ptr<QonGorvState> s(new QonGorvState());
  std::unique_ptr<QonGorvParams> p(new QonGorvParams());
  std::unique_ptr<GorvResults> r(new GorvResults());
  state = s.release();
  params = p.release();
  resultBlock = r.release();
  initialised = 1;
}

QonGorv::~QonGorv() {
  delete state;
  delete resultBlock;
  delete params;
}

double QonGorv::setDipFromLocation(int year, int month, int day, double latitudeDeg, double longitudeDeg,
                                   double altitudeM) {
  return params->setDipFromLocation(year, month, day, latitudeDeg, longitudeDeg, altitudeM);
}

void QonGorv::loadSamples(const KvMatrix& field, const KvMatrix& verticalDirections) {
  state->loadSamples(field, verticalDirections);
}

void QonGorv::assignState(const QonGorvState& other) { state->assign(other); }

void QonGorv::updateResults() { resultBlock->assignFrom(*state); }
