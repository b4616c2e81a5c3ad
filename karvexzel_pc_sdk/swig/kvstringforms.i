// Readable string forms of type-library values, the three-value short vector as a sequence and
// device ids as integers. Texts are built as bytes and decoded with surrogate escapes.

%extend KvTimeInfo {
  KvText __str__() const {
    return kvFormat("%04d/%02d/%02d %02d:%02d:%02d.%09u", $self->m_year, $self->m_month, $self->m_day, $self->m_hour,
                    $self->m_minute, $self->m_second, $self->m_nano);
  }
}
%extend KvPressure {
  KvText __str__() const { return kvFormat("%fP age %d", $self->m_pressure, $self->m_pressureAge); }
}
KV_INDEXING_EXCEPTIONS(KvUShortVector::get)
%extend KvUShortVector {
  KvText __str__() const { return kvFormat("[0x%04X, 0x%04X, 0x%04X]", $self->m_data[0], $self->m_data[1], $self->m_data[2]); }
  uint16_t __getitem__(KvSize index) { return kvShortSlot(*$self, index); }
  uint16_t get(KvSize index) { return kvShortSlot(*$self, index); }
  void __setitem__(KvSize index, uint16_t value) { kvShortSlot(*$self, index) = value; }
  void setItem(KvSize index, uint16_t value) { kvShortSlot(*$self, index) = value; }
  KvSize __len__() const { return 3; }
}
%extend KvIntArray {
  KvText __str__() const { return kvJoin(*$self, "[", ",", "]", [](std::ostream& os, int v) { os << v; }); }
}
%extend KvInt64Array {
  KvText __str__() const { return kvJoin(*$self, "[", ",", "]", [](std::ostream& os, int64_t v) { os << v; }); }
}
%extend KvStringArray {
  KvText __str__() const {
    return kvJoin(*$self, "['", "','", "']", [](std::ostream& os, const KvString& s) { os << s; });
  }
}
%extend KvPortInfoArray {
  KvText __str__() const { return kvJoin(*$self, "[", ",", "]", [](std::ostream& os, const KvPortInfo& p) { os << p; }); }
}
%extend KvDeviceIdArray {
  KvText __str__() const { return kvJoin(*$self, "[", ",", "]", [](std::ostream& os, const KvDeviceId& d) { os << d; }); }
}
%extend KvPortInfo {
  KvText __str__() const {
    std::ostringstream os;
    os << *$self;
    return KvText{os.str()};
  }
}
%extend KvDeviceId {
  KvText __str__() const {
    std::ostringstream os;
    os << *$self;
    return KvText{os.str()};
  }
  int64_t __int__() const { return static_cast<int64_t>($self->m_deviceId); }
  int64_t __index__() const { return static_cast<int64_t>($self->m_deviceId); }
}
