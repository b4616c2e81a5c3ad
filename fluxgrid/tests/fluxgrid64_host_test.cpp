// A host's own handler class, derived from KvGorvCallback and built outside the library: this
// executable links against libfluxgrid64.so alone, as a host does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "fluxgrid/fluxgrid64.h"

namespace {

class ScanHandler : public KvGorvCallback {
 public:
  void onGorvScanDone(const KvDeviceIdArray* found) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_found = static_cast<int>(found->size());
    m_cv.notify_all();
  }
  /// Devices of the scan once it is done; -1 when it does not end within 20 s.
  int waitForScan() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_found >= 0; });
    return m_found;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_found = -1;
};

}  // namespace

TEST(Fluxgrid64Host, AHandlerDerivedFromTheCallbackClassIsCalledThroughItsTable) {
  std::unique_ptr<KvGorvCallback> owned = std::make_unique<ScanHandler>();
  KvGorvCallback* base = owned.get();
  EXPECT_TRUE(typeid(*base) == typeid(ScanHandler));
  ScanHandler* handler = dynamic_cast<ScanHandler*>(base);
  ASSERT_NE(handler, nullptr);

  KvGorv* h = KvGorv_construct();
  ASSERT_NE(h, nullptr);
  KvGorv_addCallbackHandler(h, base, 0);
  ASSERT_EQ(KvGorv_scanGorvDevices(h), 1);
  EXPECT_EQ(handler->waitForScan(), 0);  // no device on this machine's bench
  KvGorv_waitForProcessingComplete(h);
  KvGorv_destruct(h);

  // The handlers a host leaves alone are the class's own, and do nothing.
  const KvDeviceId id;
  const KvString text("text");
  base->onGorvError(&id, KRV_ERROR, &text);
  base->onGorvProcessingDone(&id, 0);
  owned.reset();  // the host's destructor through the base
}
