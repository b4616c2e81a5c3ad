// The problem: the watcher that holds the variables to be estimated.
//
// This is the part of the problem that the watch relation needs: its family key and the
// notification that a held variable has released its watchers. Destroying a problem lets go of
// every variable it holds; where it was a variable's last problem, the variable goes together
// with the cost functions and constraints that watch it.
#pragma once

#include <cstddef>

#include "qoncore/variable.h"
#include "qoncore/watch.h"

namespace qoncore {

class Problem : public Watcher<Variable> {
 public:
  Problem();
  ~Problem() override;

  /// A held variable releases its watchers (it is destroyed right after the last one is told).
  void released(Variable* variable) override;

  /// The family key of every problem.
  static std::size_t familyKeyValue();
};

}  // namespace qoncore
