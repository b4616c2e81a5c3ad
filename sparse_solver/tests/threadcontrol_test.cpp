#include "qon_solver/threadcontrol.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include <cholmod.h>

#include "qon_solver/solver.h"

namespace {

int threadsOfThisProcess() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

}  // namespace

TEST(ThreadControl, ScopesNestAndRestoreTheThreadsSetting) {
  const int outside = qon_solver::setThreadOpenMpLevels(-1);
  {
    qon_solver::SerialOpenMpScope serial;
    EXPECT_EQ(qon_solver::setThreadOpenMpLevels(-1), 0);
    {
      qon_solver::SerialOpenMpScope inner;
      EXPECT_EQ(qon_solver::setThreadOpenMpLevels(-1), 0);
    }
    EXPECT_EQ(qon_solver::setThreadOpenMpLevels(-1), 0);
    // Another thread keeps its own setting.
    int other = -1;
    std::thread([&] { other = qon_solver::setThreadOpenMpLevels(-1); }).join();
    EXPECT_EQ(other, outside);
  }
  EXPECT_EQ(qon_solver::setThreadOpenMpLevels(-1), outside);
}

// CHOLMOD's supernodal factorisation asks for teams of four OpenMP threads; their spin-waiting
// made factorisations on a loaded machine take seconds. None may be started.
TEST(ThreadControl, SupernodalFactorisationStartsNoOpenMpThreads) {
  const int k = 12, n = k * k * k;
  qon_solver::ProtoSparse A(n, n, qon_solver::ProtoSparse::Sparse);
  for (int i = 0; i < n; ++i) {
    A.addElement(i, i, 6.5);
    for (int step : {1, k, k * k})
      if (i + step < n) {
        A.addElement(i, i + step, -1.0);
        A.addElement(i + step, i, -1.0);
      }
  }
  A.compress();
  // On a thread of its own, so that no team an earlier test may have opened is counted.
  int before = 0, after = 0;
  bool supernodal = false;
  std::thread([&] {
    qon_solver::Solver solver;
    qon_solver::Factorisation f(&solver);
    f.setCholesky(true);
    before = threadsOfThisProcess();
    solver.factorise(A, &f);
    KvVector x(static_cast<KvSize>(n)), b(static_cast<KvSize>(n));
    b[0] = 1.0;
    solver.solveGeneric(A, x, b, true, &f, false);
    after = threadsOfThisProcess();
    supernodal = f.choleskyFactor() && f.choleskyFactor()->is_super;
  }).join();
  EXPECT_TRUE(supernodal);
  EXPECT_EQ(after, before);
}
