// Hierarchical settings: sections and Variant values under dotted keys, saved as a KVA file in
// text form (".kva") or in binary form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "kvcommon/variant.h"
#include "kvtypes/kvarray.h"
#include "kvtypes/kvfile.h"
#include "kvtypes/kvstring.h"

/// Names compare without regard to case: FNV-1a 64 over the lower-case bytes.
struct SettingsNameHash {
  std::size_t operator()(const std::string& name) const;
};
struct SettingsNameEqual {
  bool operator()(const std::string& a, const std::string& b) const;
};

class SettingsArchive {
 public:
  /// A root without a file; saveText can still write it.
  SettingsArchive();
  /// A root saved to fileName: as text when the name ends in "va" (any case), otherwise in binary
  /// form (the file is opened for appending now and rewritten by save). With saveOnClose a
  /// modified archive is saved when it is destroyed; scramble obscures the binary body.
  SettingsArchive(const KvString& fileName, bool saveOnClose, bool scramble);
  SettingsArchive(SettingsArchive&& other) noexcept;
  SettingsArchive(const SettingsArchive&) = delete;
  SettingsArchive& operator=(const SettingsArchive&) = delete;
  ~SettingsArchive();

  /// Stores value under prefix + name ("a.b." + "x"), creating sections, and marks the archive.
  void setValue(const std::string& prefix, const std::string& name, const Variant& value);
  Variant* find(const std::string& key, bool create);
  SettingsArchive* findSection(const std::string& path, bool create);
  /// true marks this archive and its ancestors; false clears this one and its marked children.
  void setModified(bool modified);
  bool isModified() const { return m_modified; }
  const std::string& name() const { return m_name; }
  const KvString& fileName() const { return m_fileName; }

  /// Writes the archive to its file; 0, 287 when a binary archive has no open file, 256 when
  /// writing or flushing fails (the marks then stay), or the failed file operation's code.
  int save();
  /// Writes the text form to path (".kva" appended unless present), creating its folder.
  int saveText(const KvString& path, const std::string& filter, const std::string& creator);
  /// Two comment lines (unless creator is "-"), then writeTextContent.
  void writeText(const std::string& filter, std::string& text, const std::string& creator) const;
  /// Child sections first (by name, case ignored), then this section's values whose names start
  /// with filter, one "full.key=T:text" line each.
  void writeTextContent(const std::string& filter, std::string& text, const std::string& prefix) const;
  /// Marker, entry count, entries; the body scrambled when the scramble flag is set.
  void writeBinary(KvByteArray& bytes) const;

  /// The fixed table that the binary body is combined with.
  static const char* scrambleTable();

 private:
  std::size_t entryCount() const;
  void writeEntries(KvByteArray& bytes, const std::string& prefix) const;
  void close();

  std::unordered_map<std::string, std::unique_ptr<SettingsArchive>, SettingsNameHash, SettingsNameEqual> m_children;
  std::unordered_map<std::string, Variant, SettingsNameHash, SettingsNameEqual> m_values;
  SettingsArchive* m_parent;
  std::string m_name;
  KvFile m_file;
  KvString m_fileName;
  bool m_saveOnClose;
  bool m_modified;
  bool m_scramble;
};
