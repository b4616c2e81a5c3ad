// KvZelCallback: the callback table as a class with one virtual handler per entry. The constructor
// points every entry at a forwarder to the matching handler; each default handler switches its
// own entry off, so the SDK stops calling it (onDeviceUpdateDone's default does nothing).
// Remove a handler from the SDK before destroying it.
#pragma once

#include "zelsdk/kvzelcallbackplainc.h"

// Derive from this and override the handlers you need. An override keeps its entry on as long as
// it doesn't call the base version, which would clear the entry. Nothing here sets a cleared entry
// again; only the constructor fills the table.
class KvZelCallback : public KvZelCallbackPlainC {
 public:
  // Every entry must be set here: the base struct has no initialisers, so one left out could hold
  // garbage instead of null. Register the object only once it is fully constructed, because until
  // then a virtual call reaches the defaults, which switch their entries off.
  KvZelCallback() {
    m_onAdvertisementFound = fwdAdvertisementFound;
    m_onBatteryUpdated = fwdBatteryUpdated;
    m_onLiveDataAvailable = fwdLiveDataAvailable;
    m_onProgressUpdated = fwdProgressUpdated;
    m_onDeviceUpdateDone = fwdDeviceUpdateDone;
    m_onError = fwdError;
    m_onRecordedDataAvailable = fwdRecordedDataAvailable;
    m_onRecordingStopped = fwdRecordingStopped;
    m_onDeviceStateChanged = fwdDeviceStateChanged;
    m_onButtonClicked = fwdButtonClicked;
    m_onRecordedDataDone = fwdRecordedDataDone;
    m_onUsbProgressUpdated = fwdUsbProgressUpdated;
    m_onUsbRecordedDataAvailable = fwdUsbRecordedDataAvailable;
    m_onUsbRecordedDataDone = fwdUsbRecordedDataDone;
  }
  // Allows deletion through a KvZelCallback pointer. The plain table has no virtual destructor, so
  // never delete a handler through a KvZelCallbackPlainC pointer.
  virtual ~KvZelCallback() {}

 protected:
  virtual void onAdvertisementFound(const KvPortInfo* portInfo) {
    (void)portInfo;
    off(&m_onAdvertisementFound);
  }
  virtual void onBatteryUpdated(KvZelDevice* device, int batteryLevel, int chargingStatus) {
    (void)device, (void)batteryLevel, (void)chargingStatus;
    off(&m_onBatteryUpdated);
  }
  virtual void onLiveDataAvailable(KvZelDevice* device, const KvDataPacket* packet) {
    (void)device, (void)packet;
    off(&m_onLiveDataAvailable);
  }
  // Overloads for USB and Bluetooth devices share a name but have separate entries, so each must
  // clear its own. Clearing the other one would silence the wrong kind of device. Overriding just
  // one overload hides the other from name lookup in the derived class, though the forwarders
  // still reach both.
  virtual void onProgressUpdated(KvZelUsbDevice* device, int current, int total, const KvString* identifier) {
    (void)device, (void)current, (void)total, (void)identifier;
    off(&m_onUsbProgressUpdated);
  }
  virtual void onProgressUpdated(KvZelDevice* device, int current, int total, const KvString* identifier) {
    (void)device, (void)current, (void)total, (void)identifier;
    off(&m_onProgressUpdated);
  }
  // The entry stays set, so every later update result still makes this empty call.
  virtual void onDeviceUpdateDone(const KvPortInfo* portInfo, KvZelFirmwareUpdateResult result) {
    (void)portInfo, (void)result;
  }
  virtual void onError(KvResultValue result, const KvString* errorString) {
    (void)result, (void)errorString;
    off(&m_onError);
  }
  virtual void onRecordingStopped(KvZelDevice* device) {
    (void)device;
    off(&m_onRecordingStopped);
  }
  // The default clears the entry at the first state change, so a class that must learn of
  // KDS_Destructing has to override this.
  virtual void onDeviceStateChanged(KvZelDevice* device, KvDeviceState newState, KvDeviceState oldState) {
    (void)device, (void)newState, (void)oldState;
    off(&m_onDeviceStateChanged);
  }
  virtual void onButtonClicked(KvZelDevice* device, uint32_t timestamp) {
    (void)device, (void)timestamp;
    off(&m_onButtonClicked);
  }
  virtual void onRecordedDataAvailable(KvZelUsbDevice* device, const KvDataPacket* packet) {
    (void)device, (void)packet;
    off(&m_onUsbRecordedDataAvailable);
  }
  virtual void onRecordedDataAvailable(KvZelDevice* device, const KvDataPacket* packet) {
    (void)device, (void)packet;
    off(&m_onRecordedDataAvailable);
  }
  virtual void onRecordedDataDone(KvZelUsbDevice* device) {
    (void)device;
    off(&m_onUsbRecordedDataDone);
  }
  virtual void onRecordedDataDone(KvZelDevice* device) {
    (void)device;
    off(&m_onRecordedDataDone);
  }

 private:
  // F is deduced as the entry's own function pointer type, so one template serves all the
  // signatures. The store is atomic because SDK threads may be reading the entry at the same
  // moment.
  template <typename F>
  static void off(F* entry) {
    __atomic_store_n(entry, static_cast<F>(nullptr), __ATOMIC_RELEASE);
  }
  // Valid only for a table that is the base part of a KvZelCallback. The cast must stay a
  // static_cast: this class has virtual functions and its base has none, so the two addresses can
  // differ and the cast adjusts for that.
  static KvZelCallback* self(KvZelCallbackPlainC* table) { return static_cast<KvZelCallback*>(table); }

  // The forwarders are static because a plain function pointer can't hold a member function; the
  // object is recovered from the table pointer instead.
  static void fwdAdvertisementFound(KvZelCallbackPlainC* t, const KvPortInfo* p) { self(t)->onAdvertisementFound(p); }
  static void fwdBatteryUpdated(KvZelCallbackPlainC* t, KvZelDevice* d, int level, int charging) {
    self(t)->onBatteryUpdated(d, level, charging);
  }
  static void fwdLiveDataAvailable(KvZelCallbackPlainC* t, KvZelDevice* d, const KvDataPacket* p) {
    self(t)->onLiveDataAvailable(d, p);
  }
  // The type of d picks the overload: KvZelDevice leads to the Bluetooth handler, KvZelUsbDevice
  // in the forwarders further down to the USB one.
  static void fwdProgressUpdated(KvZelCallbackPlainC* t, KvZelDevice* d, int current, int total, const KvString* id) {
    self(t)->onProgressUpdated(d, current, total, id);
  }
  static void fwdDeviceUpdateDone(KvZelCallbackPlainC* t, const KvPortInfo* p, KvZelFirmwareUpdateResult r) {
    self(t)->onDeviceUpdateDone(p, r);
  }
  static void fwdError(KvZelCallbackPlainC* t, KvResultValue r, const KvString* text) { self(t)->onError(r, text); }
  static void fwdRecordedDataAvailable(KvZelCallbackPlainC* t, KvZelDevice* d, const KvDataPacket* p) {
    self(t)->onRecordedDataAvailable(d, p);
  }
  static void fwdRecordingStopped(KvZelCallbackPlainC* t, KvZelDevice* d) { self(t)->onRecordingStopped(d); }
  // The new state comes before the old one, in the table and in the handler alike. Both have the
  // same type, so the compiler wouldn't notice a swap.
  static void fwdDeviceStateChanged(KvZelCallbackPlainC* t, KvZelDevice* d, KvDeviceState n, KvDeviceState o) {
    self(t)->onDeviceStateChanged(d, n, o);
  }
  static void fwdButtonClicked(KvZelCallbackPlainC* t, KvZelDevice* d, uint32_t ts) { self(t)->onButtonClicked(d, ts); }
  static void fwdRecordedDataDone(KvZelCallbackPlainC* t, KvZelDevice* d) { self(t)->onRecordedDataDone(d); }
  static void fwdUsbProgressUpdated(KvZelCallbackPlainC* t, KvZelUsbDevice* d, int current, int total,
                                    const KvString* id) {
    self(t)->onProgressUpdated(d, current, total, id);
  }
  static void fwdUsbRecordedDataAvailable(KvZelCallbackPlainC* t, KvZelUsbDevice* d, const KvDataPacket* p) {
    self(t)->onRecordedDataAvailable(d, p);
  }
  static void fwdUsbRecordedDataDone(KvZelCallbackPlainC* t, KvZelUsbDevice* d) { self(t)->onRecordedDataDone(d); }
};
