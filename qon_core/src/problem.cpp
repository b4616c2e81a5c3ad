#include "qoncore/problem.h"

#include <typeinfo>

namespace qoncore {

Problem::Problem() : Watcher<Variable>(familyKeyValue()) {}

// Released here rather than in the Watcher base, so that the variables still see a problem.
Problem::~Problem() { releaseWatched(); }

void Problem::released(Variable* variable) { (void)variable; }

std::size_t Problem::familyKeyValue() { return typeid(Problem).hash_code(); }

}  // namespace qoncore
