/*
 * Keeps settings as a tree of named sections, each holding its own values, and writes that tree as
 * text or as a binary image. Lookups split a dotted key level by level and descend, creating what
 * is missing on request; both writers walk the same tree and rebuild full keys by passing a prefix
 * down. A modified mark climbs from the archive that was changed to its ancestors, tells close()
 * whether a save is due, and is cleared downwards after a successful save. The ending of the file
 * name selects the format.
 */
#include "kvcommon/settingsarchive.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// Obscures the binary body so that it does not read as plain text. It is the same for every
// archive and every build and is shipped in the program: it protects nothing.
const char kScrambleTable[] =
    "q7Lk2Vx9Tm4Rb8Nc1Zp6Hs3Wd5Gf0Yj7Ke2Ua9Ot4Ir8Xl1Qn6Bv3Mc5Dh0Fg7Js2Py9Aw4Ez8Ck1Ru6Tm3Nl5Vb0Hx7Gd2Lq9S4";
// writeBinary() takes its index modulo this size, so table and modulus have to change together.
static_assert(sizeof(kScrambleTable) == 101, "100 characters and the terminator");

std::string lower(const std::string& s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 may give.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits a dotted key into the first name and the rest.
void splitPath(const std::string& key, std::string& head, std::string& tail) {
  head.clear();
  tail.clear();
  // Both parts stay empty here, which findSection() reads as "this archive itself".
  if (key.empty() || key == ".") return;
  const std::size_t dot = key.find('.');
  if (dot == std::string::npos) {
    head = key;
  } else if (key.back() == '.') {
    // A trailing dot keeps everything before it as one name: "a.b." gives head "a.b" and tail ".",
    // whereas "a.b.c" gives "a" and "b.c".
    head = key.substr(0, key.size() - 1);
    tail.assign(1, '.');
  } else {
    // A leading dot leaves head empty: ".x" gives "" and "x", and the callers then go on in the
    // same archive.
    head = key.substr(0, dot);
    tail = key.substr(dot + 1);
  }
}

bool endsWithNoCase(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == lower(suffix);
}

template <typename Map>
std::vector<typename Map::const_iterator> sortedByName(const Map& map) {
  std::vector<typename Map::const_iterator> items;
  for (auto it = map.begin(); it != map.end(); ++it) items.push_back(it);
  // Ordering by lowered name makes the text output independent of the map's own iteration order.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return lower(a->first) < lower(b->first); });
  return items;
}

}  // namespace

// 64-bit FNV-1a over the lowered bytes. Names that SettingsNameEqual calls equal must hash alike,
// so both have to fold case in the same way.
std::size_t SettingsNameHash::operator()(const std::string& name) const {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : name) {
    hash ^= static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c)));
    hash *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(hash);
}

bool SettingsNameEqual::operator()(const std::string& a, const std::string& b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const char* SettingsArchive::scrambleTable() { return kScrambleTable; }

SettingsArchive::SettingsArchive()
    : m_parent(nullptr), m_saveOnClose(false), m_modified(false), m_scramble(true) {}

SettingsArchive::SettingsArchive(const KvString& fileName, bool saveOnClose, bool scramble)
    : m_parent(nullptr), m_fileName(fileName), m_saveOnClose(saveOnClose), m_modified(false), m_scramble(scramble) {
  // Append mode creates a missing file but keeps existing content; save() truncates it later.
  // Names ending in "va" are written through saveText(), which opens its own file.
  if (!endsWithNoCase(fileName.toStdString(), "va")) KvFile_reopen(&m_file, fileName.c_str(), "ab");
}

SettingsArchive::SettingsArchive(SettingsArchive&& other) noexcept
    : m_children(std::move(other.m_children)),
      m_values(std::move(other.m_values)),
      m_parent(other.m_parent),
      m_name(other.m_name),
      m_file(other.m_file),
      m_fileName(other.m_fileName),
      m_saveOnClose(other.m_saveOnClose),
      m_modified(other.m_modified),
      m_scramble(other.m_scramble) {
  // The children still point at the moved-from object and must be redirected, or their marks would
  // climb into it.
  for (auto& child : m_children) child.second->m_parent = this;
  other.m_children.clear();
  other.m_values.clear();
  other.m_parent = nullptr;
  // The handle now belongs to the new object; leaving it here would have both destructors close
  // it.
  other.m_file.m_handle = nullptr;
  other.m_saveOnClose = false;
  other.m_modified = false;
}

SettingsArchive::~SettingsArchive() { close(); }

void SettingsArchive::close() {
  if (KvFile_isOpen(&m_file) == KRV_OK) {
    // Saving comes before closing because the binary path of save() needs the open file.
    if (m_saveOnClose && m_modified) save();
    KvFile_close(&m_file);
  }
  if (m_modified) setModified(false);
}

void SettingsArchive::setValue(const std::string& prefix, const std::string& name, const Variant& value) {
  // With creation on, find() returns null just for a key that ends in an empty name.
  Variant* target = find(prefix + name, true);
  if (target) *target = value;
  if (!m_modified) setModified(true);
}

// Looks the key up first and creates on a miss. For "net.port" the child "net" is asked for
// "port", which has no tail and so is looked up among that child's values. The returned pointer
// refers to the stored value itself.
Variant* SettingsArchive::find(const std::string& key, bool create) {
  std::string head, tail;
  splitPath(key, head, tail);
  if (!tail.empty()) {
    if (!head.empty()) {
      auto child = m_children.find(head);
      if (child != m_children.end())
        if (Variant* v = child->second->find(tail, create)) return v;
    } else if (Variant* v = find(tail, create)) {
      return v;
    }
  } else {
    auto it = m_values.find(key);
    if (it != m_values.end()) return &it->second;
  }
  if (!create) return nullptr;
  if (!tail.empty()) {
    // Reached when the section for head does not exist yet; it is made here and the rest of the
    // key is created inside it.
    SettingsArchive* section = head.empty() ? this : findSection(head, true);
    return section ? section->find(tail, true) : nullptr;
  }
  if (key.empty()) return nullptr;
  return &m_values.emplace(key, Variant()).first->second;
}

// Walks one name per call, so "a.b" with create makes "a" and then "b" inside it. Without create,
// the first missing name ends the search with null.
SettingsArchive* SettingsArchive::findSection(const std::string& path, bool create) {
  std::string head, tail;
  splitPath(path, head, tail);
  if (head.empty() && tail.empty()) return this;
  SettingsArchive* next = this;
  if (!head.empty()) {
    auto it = m_children.find(head);
    if (it != m_children.end()) {
      next = it->second.get();
    } else {
      if (!create) return nullptr;
      std::unique_ptr<SettingsArchive> child(new SettingsArchive());
      // The parent link lets a mark set on the section reach its ancestors.
      child->m_parent = this;
      child->m_name = head;
      next = m_children.emplace(head, std::move(child)).first->second.get();
    }
  }
  if (tail.empty() || tail == ".") return next;
  return next->findSection(tail, create);
}

void SettingsArchive::setModified(bool modified) {
  if (modified) {
    // Stops at the first marked archive, relying on the rule that the ancestors of a marked
    // archive are marked too. The same rule lets the clearing below skip unmarked children.
    for (SettingsArchive* a = this; a && !a->m_modified; a = a->m_parent) a->m_modified = true;
    return;
  }
  if (!m_modified) return;
  m_modified = false;
  for (auto& child : m_children)
    if (child.second->m_modified) child.second->setModified(false);
}

int SettingsArchive::save() {
  const std::string name = m_fileName.toStdString();
  if (name.size() >= 2 && endsWithNoCase(name, "va")) {
    const int result = saveText(m_fileName, "", "");
    if (result == KRV_OK) setModified(false);
    return result;
  }
  if (KvFile_isOpen(&m_file) != KRV_OK) return KRV_NOFILEOPEN;
  KvByteArray bytes;
  // The image is built before the reopen with "wb" truncates the file, so an exception while
  // serializing leaves the old content in place.
  writeBinary(bytes);
  const int reopened = KvFile_reopen(&m_file, m_fileName.c_str(), "wb");
  if (reopened != KRV_OK) return reopened;
  // The marks go only once the bytes have reached the file.
  if (KvFile_write(&m_file, bytes.data(), 1, bytes.size()) != bytes.size()) return KRV_ERROR;
  if (KvFile_flush(&m_file) != KRV_OK) return KRV_ERROR;
  // The flush hands the data to the system; fsync then waits for it to reach the device.
  if (fsync(fileno(KvFile_handle(&m_file))) != 0) return KRV_ERROR;
  setModified(false);
  return KRV_OK;
}

int SettingsArchive::saveText(const KvString& path, const std::string& filter, const std::string& creator) {
  std::string target = path.toStdString();
  const std::size_t slash = target.find_last_of(target.find('\\') != std::string::npos ? '\\' : '/');
  if (slash != std::string::npos && slash > 0) {
    std::error_code ignored;
    // An error is ignored here because creating the file below fails in turn and reports it.
    std::filesystem::create_directories(target.substr(0, slash), ignored);
  }
  bool tookName = false;
  if (!endsWithNoCase(target, ".kva")) {
    target += ".kva";
    // The archive adopts the extended name, and has its marks cleared, just when it has no open
    // file of its own.
    tookName = KvFile_isOpen(&m_file) != KRV_OK;
  }
  KvFile file;
  const int created = KvFile_createText(&file, target.c_str(), 1);
  if (created != KRV_OK) return created;
  if (tookName) m_fileName = target.c_str();
  int result = KRV_OK;
  // Exceptions become result codes here so that the file is closed on every path.
  try {
    std::string text;
    writeText(filter, text, creator);
    if (KvFile_puts(&file, text.c_str()) != KRV_OK) result = KRV_ERROR;
  } catch (const KvException& e) {
    result = e.code() ? e.code() : KRV_ERROR;
  } catch (...) {
    result = KRV_ERROR;
  }
  // Buffered text may fail to be written as late as the close, but an earlier error takes
  // precedence.
  if (KvFile_close(&file) != KRV_OK && result == KRV_OK) result = KRV_ERROR;
  if (result != KRV_OK) return result;
  if (tookName && m_modified) setModified(false);
  return KRV_OK;
}

void SettingsArchive::writeText(const std::string& filter, std::string& text, const std::string& creator) const {
  text.clear();
  if (creator != "-") {
    text.append("; KVA file created by ").append(creator.empty() ? "Karvex (tm)" : creator.c_str()).append("\n");
    text += "; Settings archive: one line per value, full.key=type:value\n";
  }
  writeTextContent(filter, text, "");
}

void SettingsArchive::writeTextContent(const std::string& filter, std::string& text, const std::string& prefix) const {
  for (const auto& child : sortedByName(m_children)) {
    std::string childPrefix(prefix);
    childPrefix.append(child->first).append(".");
    child->second->writeTextContent(filter, text, childPrefix);
  }
  const std::string lowerFilter = lower(filter);
  for (const auto& value : sortedByName(m_values)) {
    // The filter is matched against the start of the value's own name, without its sections: "po"
    // lets "net.Port" through. An empty filter passes everything.
    if (lower(value->first).compare(0, lowerFilter.size(), lowerFilter) != 0) continue;
    std::string typed;
    value->second.toTypedString(typed);
    text.append(prefix).append(value->first).append("=").append(typed);
    if (typed.empty() || typed.back() != '\n') text += "\n";
  }
}

// Has to agree with the number of records writeEntries() emits, as writeBinary() stores it ahead
// of them.
std::size_t SettingsArchive::entryCount() const {
  std::size_t n = m_values.size();
  for (const auto& child : m_children) n += child.second->entryCount();
  return n;
}

void SettingsArchive::writeEntries(KvByteArray& bytes, const std::string& prefix) const {
  for (const auto& value : m_values) {
    std::string key(prefix);
    key.append(value.first);
    bytes.push_back('W');
    // The extra byte is the key's terminator, which marks where the key ends and the value begins.
    KvArray_appendItems(&bytes, key.size() + 1, key.c_str());
    if (!bytes.m_data) throw std::bad_alloc();
    value.second.serialize(bytes);
  }
  for (const auto& child : m_children) {
    std::string childPrefix(prefix);
    childPrefix.append(child.first).append(".");
    child.second->writeEntries(bytes, childPrefix);
  }
}

void SettingsArchive::writeBinary(KvByteArray& bytes) const {
  const std::size_t count = entryCount();
  // Room for marker and count plus an estimate per entry: 3 entries reserve 605 bytes.
  bytes.reserve(5 + 200 * count);
  bytes.push_back(m_scramble ? '#' : '*');
  const int32_t n = static_cast<int32_t>(count);
  // The count goes out as four bytes in the machine's own byte order.
  KvArray_appendItems(&bytes, 4, &n);
  if (!bytes.m_data) throw std::bad_alloc();
  writeEntries(bytes, "");
  // Byte 0 stays readable, as it tells whether the rest is scrambled. Byte 1 uses table index 0,
  // byte 101 index 100, and byte 102 starts over; index 100 is the terminator, so that byte is
  // unchanged.
  if (m_scramble)
    for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] ^= static_cast<uint8_t>(kScrambleTable[(i - 1) % 101]);
}
