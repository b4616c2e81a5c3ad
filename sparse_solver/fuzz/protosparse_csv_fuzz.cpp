// Feeds arbitrary bytes to both matrix file readers: they must either read a matrix whose
// entries all lie inside its size, or refuse the file with KvException.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "kvcommon/kvexception.h"
#include "qon_solver/protosparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string path = "/tmp/protosparse_fuzz_" + std::to_string(::getpid()) + ".csv";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  qon_solver::ProtoSparse A(4, 4, qon_solver::ProtoSparse::Sparse);
  try {
    switch (data[0] % 3) {
      case 0: A.readFromCsv(KvString(path)); break;
      case 1: A.readFromCsv(KvString(path), true); break;
      default: A.readFromCsv(KvString(path), false); break;
    }
  } catch (const KvException&) {
    return 0;
  }
  for (const auto& e : A.elements())
    if (e.row() < 0 || e.col() < 0 || e.row() >= A.m() || e.col() >= A.n()) std::abort();
  // Small results go through the dense paths too, which index memory with every entry.
  if (int64_t(A.m()) * A.n() <= 4096) {
    KvMatrix M;
    A.toDenseMatrix(M, false);
    A.compress();
  }
  return 0;
}
