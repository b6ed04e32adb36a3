// The registry of the simulated machine: the key tree, the handle table, the Plug and Play key map,
// and the text form the registry is saved in and loaded from.
#include "kernel/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "kernel/annotations.h"
#include "kernel/host_lock.h"
#include "kernel/irql.h"
#include "kernel/machine.h"

namespace kernel {
namespace {

// One named value; its type is stored as given and never checked, and data holds the raw bytes.
struct Value {
  std::string name;
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};

// Children and values keep insertion order, which is the order that enumeration and saving report
// them in.
struct Key {
  std::string name;
  std::vector<std::unique_ptr<Key>> children;
  std::vector<Value> values;
};

struct OpenHandle {
  Key* key = nullptr;  // keys are never deleted while the machine runs, so this stays valid
  std::string path;
};

// The two key paths registered for one physical device object.
struct DeviceKeys {
  std::string hardwarePath;
  std::string devicePath;
};

struct RegistryState {
  HostMutex lock;  // the registry is the machine's own bookkeeping, not a driver's
  std::unique_ptr<Key> root GUARDED_BY(lock);
  std::map<uint32_t, OpenHandle> handles GUARDED_BY(lock);
  uint32_t nextHandle GUARDED_BY(lock) = 1;
  // Keyed by the PDO's address as passed to RegisterDeviceKeys.
  std::map<const void*, DeviceKeys> devices GUARDED_BY(lock);
};

RegistryState& State() {
  static RegistryState state;
  return state;
}

// The limit applies to each component of a key path; value names may be far longer.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

// Folding covers ASCII letters only, so names compare case-insensitively just for a to z.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

bool HasControlCharacter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; });
}

// A key name is one path component: non-empty, at most 255 characters, with no backslash and no
// control characters. Value names may contain backslashes.
bool ValidKeyName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxKeyNameLength && name.find('\\') == std::string_view::npos &&
         !HasControlCharacter(name);
}

bool ValidValueName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxValueNameLength && !HasControlCharacter(name);
}

// Splits "\Registry\A\B" into {"Registry", "A", "B"}; false for a path that is not absolute,
// has an empty component or an invalid name.
bool SplitPath(std::string_view path, std::vector<std::string_view>* parts) {
  parts->clear();
  // A leading backslash is required; "\Registry\" or "\Registry\\A" fails because the empty
  // component is not a valid name.
  if (path.empty() || path[0] != '\\') return false;
  size_t start = 1;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!ValidKeyName(part)) return false;
    parts->push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The first component must be Registry in any case; the nameless root key sits above it.
  return NamesEqual((*parts)[0], "Registry");
}

Key* FindChild(Key* key, std::string_view name) {
  for (auto& child : key->children) {
    if (NamesEqual(child->name, name)) return child.get();
  }
  return nullptr;
}

// Does not check for a duplicate; callers look the name up first.
Key* AddChild(Key* key, std::string_view name) {
  key->children.push_back(std::make_unique<Key>());
  key->children.back()->name = std::string(name);
  return key->children.back().get();
}

Value* FindValue(Key* key, std::string_view name) {
  for (auto& value : key->values) {
    if (NamesEqual(value.name, name)) return &value;
  }
  return nullptr;
}

// Matching ignores case, and an existing value keeps its original spelling of the name while its
// type and data are replaced.
void StoreValue(Key* key, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
  Value* value = FindValue(key, name);
  if (!value) {
    key->values.push_back(Value{std::string(name), type, {}});
    value = &key->values.back();
  }
  value->type = type;
  value->data = std::move(data);
}

// Walks `parts` from the root; with `createAll` missing keys are made along the way.
Key* Walk(Key* root, const std::vector<std::string_view>& parts, bool createAll) {
  // An empty parts list yields the root.
  Key* key = root;
  for (std::string_view part : parts) {
    Key* child = FindChild(key, part);
    if (!child) {
      if (!createAll) return nullptr;
      child = AddChild(key, part);
    }
    key = child;
  }
  return key;
}

// The keys every booted machine has.
std::unique_ptr<Key> Skeleton() {
  // Without these keys, a create directly under Services or Enum would fail, since OpenOrCreate
  // adds only the last component.
  auto root = std::make_unique<Key>();
  for (const char* path : {"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
                           "\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
                           "\\Registry\\Machine\\Software", "\\Registry\\User"}) {
    std::vector<std::string_view> parts;
    SplitPath(path, &parts);
    Walk(root.get(), parts, true);
  }
  return root;
}

void CheckPassive(const char* operation) {
  // Every registry entry point that calls this breaches when entered above passive level.
  if (CurrentIrql() != Irql::Passive) verifier::Breach("registry access above passive level", operation);
}

NTSTATUS LookupHandle(RegistryState& state, RegistryHandle handle, Key** key) REQUIRES(state.lock) {
  auto it = state.handles.find(uint32_t(handle));
  if (it == state.handles.end()) return STATUS_INVALID_HANDLE;
  *key = it->second.key;
  return STATUS_SUCCESS;
}

RegistryHandle NewHandle(RegistryState& state, Key* key, std::string_view path) REQUIRES(state.lock) {
  uint32_t id = state.nextHandle++;
  // Handle ids count up and skip 0 when they wrap around, so 0 is never handed out.
  if (state.nextHandle == 0) state.nextHandle = 1;
  state.handles[id] = OpenHandle{key, std::string(path)};
  return RegistryHandle(id);
}

// Open and create share this path; create adds only the final component, so its parent must
// already exist.
NTSTATUS OpenOrCreate(std::string_view path, RegistryHandle* handle, bool create, bool* created) {
  CheckPassive(create ? "CreateKey" : "OpenKey");
  if (!handle) return STATUS_INVALID_PARAMETER;
  std::vector<std::string_view> parts;
  if (!SplitPath(path, &parts)) return STATUS_OBJECT_NAME_INVALID;
  RegistryState& state = State();
  HostLock guard(state.lock);
  bool isNew = false;
  Key* key = Walk(state.root.get(), parts, false);
  if (!key) {
    if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Example: creating "\Registry\Machine\Software\A\B" while A is missing returns
    // STATUS_OBJECT_NAME_NOT_FOUND; CreateKeyTree makes every level instead.
    std::vector<std::string_view> parentParts(parts.begin(), parts.end() - 1);
    Key* parent = Walk(state.root.get(), parentParts, false);
    if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
    key = AddChild(parent, parts.back());
    isNew = true;
  }
  *handle = NewHandle(state, key, path);
  if (created) *created = isNew;
  return STATUS_SUCCESS;
}

// ---- UTF-8 and UTF-16 ----

constexpr uint32_t kReplacement = 0xFFFD;

// Writes little-endian byte order, low byte first.
void AppendUtf16(std::vector<uint8_t>* out, uint32_t unit) {
  out->push_back(uint8_t(unit & 0xFF));
  out->push_back(uint8_t(unit >> 8));
}

// Takes a code point up to 0x10FFFF; the decoders in this file only pass such values.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

// ---- Text form ----
// Line 1 is the header; then "K <path>" opens a key and "V <type> <name> <hex data or ->" adds a
// value to the last key. Names are written with %XX for '%', spaces, control characters and bytes
// beyond ASCII, so that every field is one token.

constexpr std::string_view kFileHeader = "NivraRegistry 1";

// Bytes up to and including space, bytes from 0x7F up, and '%' become %XX in upper-case hex, so "a
// b" is written "a%20b"; backslashes are left alone so that path separators survive.
std::string Escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    uint8_t b = uint8_t(c);
    if (b <= 0x20 || b >= 0x7F || c == '%') {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts hex digits in either case; a '%' without two hex digits after it fails the whole line.
bool Unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // Example: "%4" at the end of a token fails, while "%41" becomes "A".
    if (i + 2 >= text.size()) return false;
    int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(char(hi << 4 | lo));
    i += 2;
  }
  return true;
}

bool ParseHex(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  // "-" stands for empty data, since an empty token cannot be written; any other text needs an
  // even count of hex digits.
  if (text == "-") return true;
  if (text.empty() || text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

bool ParseType(std::string_view text, uint32_t* type) {
  // At most ten digits, summed in 64 bits so that no ten-digit number overflows before the 32-bit
  // range check.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *type = uint32_t(v);
  return true;
}

// Splits a line into space-separated tokens; empty tokens (two spaces) make the line malformed.
bool Tokens(std::string_view line, std::vector<std::string_view>* out) {
  // Leading, trailing or doubled spaces produce an empty token and reject the line.
  out->clear();
  size_t start = 0;
  while (true) {
    size_t end = line.find(' ', start);
    std::string_view token = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (token.empty()) return false;
    out->push_back(token);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The root is passed an empty path and writes nothing itself; every other key writes its K line
// even without values, so empty keys survive a save and load. Child paths are built from escaped
// names.
void SaveKey(const Key* key, const std::string& path, std::ostream& out) {
  if (!path.empty()) {
    out << "K " << path << "\n";
    for (const Value& value : key->values) {
      out << "V " << value.type << " " << Escape(value.name) << " ";
      if (value.data.empty()) {
        out << "-";
      } else {
        static const char* hex = "0123456789abcdef";
        for (uint8_t b : value.data) out << hex[b >> 4] << hex[b & 15];
      }
      out << "\n";
    }
  }
  for (const auto& child : key->children) SaveKey(child.get(), path + "\\" + Escape(child->name), out);
}

struct LoadedKey {
  std::string path;
  std::vector<Value> values;
};

// The whole file is parsed into a list before the tree is touched, so a malformed file leaves the
// registry unchanged.
bool ParseFile(std::istream& in, std::vector<LoadedKey>* keys) {
  std::string line;
  if (!std::getline(in, line)) return false;
  // A trailing carriage return is dropped, so files with CRLF line ends read the same.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line != kFileHeader) return false;
  std::vector<std::string_view> tokens;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!Tokens(line, &tokens)) return false;
    if (tokens[0] == "K" && tokens.size() == 2) {
      std::string path;
      std::vector<std::string_view> parts;
      if (!Unescape(tokens[1], &path) || !SplitPath(path, &parts)) return false;
      keys->push_back(LoadedKey{std::move(path), {}});
    } else if (tokens[0] == "V" && tokens.size() == 4) {
      // A V line before any K line has no key to belong to.
      if (keys->empty()) return false;
      Value value;
      if (!ParseType(tokens[1], &value.type) || !Unescape(tokens[2], &value.name) ||
          !ValidValueName(value.name) || !ParseHex(tokens[3], &value.data)) {
        return false;
      }
      keys->back().values.push_back(std::move(value));
    } else {
      return false;
    }
  }
  // Reaching end of file stops getline with eof and fail set, not bad; only a read error fails
  // here.
  return !in.bad();
}

// Drops every key, handle and device record and rebuilds the boot skeleton; handle ids start again
// at 1.
void Reset() {
  RegistryState& state = State();
  HostLock guard(state.lock);
  state.root = Skeleton();
  state.handles.clear();
  state.nextHandle = 1;
  state.devices.clear();
}

// Lists the handles still open in id order, then resets the registry so that the next machine
// boots with the skeleton.
std::string ShutdownReport() {
  std::string report;
  {
    RegistryState& state = State();
    HostLock guard(state.lock);
    for (const auto& [id, open] : state.handles) {
      report += "registry handle " + std::to_string(id) + " to " + open.path + " was never closed\n";
    }
  }
  Reset();
  return report;
}

// Registration runs during static initialisation and hands Reset and ShutdownReport to the machine
// under the name registry.
[[maybe_unused]] const bool registered = machine::RegisterComponent({"registry", &Reset, &ShutdownReport});

}  // namespace

NTSTATUS CreateKey(std::string_view path, RegistryHandle* handle, bool* created) {
  return OpenOrCreate(path, handle, true, created);
}

NTSTATUS OpenKey(std::string_view path, RegistryHandle* handle) { return OpenOrCreate(path, handle, false, nullptr); }

NTSTATUS CloseKey(RegistryHandle handle) {
  CheckPassive("CloseKey");
  RegistryState& state = State();
  HostLock guard(state.lock);
  // Closing the same id twice fails the second time with STATUS_INVALID_HANDLE.
  return state.handles.erase(uint32_t(handle)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS SetValueKey(RegistryHandle handle, std::string_view name, uint32_t type, const void* data,
                     uint32_t length) {
  CheckPassive("SetValueKey");
  if (!ValidValueName(name)) return STATUS_OBJECT_NAME_INVALID;
  // A zero length allows a null data pointer and stores an empty value.
  if (length != 0 && !data) return STATUS_INVALID_PARAMETER;
  RegistryState& state = State();
  HostLock guard(state.lock);
  Key* key = nullptr;
  if (NTSTATUS status = LookupHandle(state, handle, &key); !NT_SUCCESS(status)) return status;
  const auto* bytes = static_cast<const uint8_t*>(data);
  StoreValue(key, name, type, std::vector<uint8_t>(bytes, bytes + length));
  return STATUS_SUCCESS;
}

NTSTATUS SetStringValue(RegistryHandle handle, std::string_view name, std::string_view text) {
  // The stored bytes include the terminating zero unit, so "ab" becomes six bytes.
  std::vector<uint8_t> data = Utf16FromNarrow(text);
  return SetValueKey(handle, name, REG_SZ, data.data(), uint32_t(data.size()));
}

NTSTATUS QueryValueKey(RegistryHandle handle, std::string_view name, KeyValueInformationClass infoClass,
                       void* buffer, uint32_t length, uint32_t* resultLength) {
  CheckPassive("QueryValueKey");
  // Only the partial-information class is served; resultLength is required because it is written
  // before the buffer length is checked.
  if (infoClass != KeyValueInformationClass::KeyValuePartialInformation || !resultLength) {
    return STATUS_INVALID_PARAMETER;
  }
  if (length != 0 && !buffer) return STATUS_INVALID_PARAMETER;
  if (!ValidValueName(name)) return STATUS_OBJECT_NAME_INVALID;
  RegistryState& state = State();
  HostLock guard(state.lock);
  Key* key = nullptr;
  if (NTSTATUS status = LookupHandle(state, handle, &key); !NT_SUCCESS(status)) return status;
  const Value* value = FindValue(key, name);
  if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;

  const uint32_t dataLength = uint32_t(value->data.size());
  *resultLength = kKeyValuePartialInformationHeaderSize + dataLength;
  if (length < kKeyValuePartialInformationHeaderSize) return STATUS_BUFFER_TOO_SMALL;

  auto* out = static_cast<uint8_t*>(buffer);
  // Three little-endian 32-bit fields: zero, the value's type, and the data length.
  const uint32_t header[3] = {0, value->type, dataLength};
  for (int field = 0; field < 3; ++field) {
    for (int byte = 0; byte < 4; ++byte) out[field * 4 + byte] = uint8_t(header[field] >> (8 * byte));
  }
  const uint32_t room = length - kKeyValuePartialInformationHeaderSize;
  const uint32_t copied = std::min(room, dataLength);
  if (copied) std::memcpy(out + kKeyValuePartialInformationHeaderSize, value->data.data(), copied);
  // Example: ten bytes of data and a buffer with room for four beyond the header copy four bytes
  // and return STATUS_BUFFER_OVERFLOW.
  return copied < dataLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The name is not validated here; an invalid one is simply not found.
NTSTATUS DeleteValueKey(RegistryHandle handle, std::string_view name) {
  CheckPassive("DeleteValueKey");
  RegistryState& state = State();
  HostLock guard(state.lock);
  Key* key = nullptr;
  if (NTSTATUS status = LookupHandle(state, handle, &key); !NT_SUCCESS(status)) return status;
  auto it = std::find_if(key->values.begin(), key->values.end(),
                         [&](const Value& v) { return NamesEqual(v.name, name); });
  if (it == key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  key->values.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS CreateKeyTree(std::string_view path) {
  CheckPassive("CreateKeyTree");
  std::vector<std::string_view> parts;
  if (!SplitPath(path, &parts)) return STATUS_OBJECT_NAME_INVALID;
  RegistryState& state = State();
  HostLock guard(state.lock);
  // Makes every missing level and succeeds when the key already exists; no handle is opened.
  Walk(state.root.get(), parts, true);
  return STATUS_SUCCESS;
}

// Both key trees are created first, and registering the same PDO again replaces its paths. When
// either creation fails the PDO is not recorded, though a hardware tree already made stays.
NTSTATUS RegisterDeviceKeys(const void* pdo, std::string_view hardwarePath, std::string_view devicePath) {
  if (!pdo) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS status = CreateKeyTree(hardwarePath); !NT_SUCCESS(status)) return status;
  if (NTSTATUS status = CreateKeyTree(devicePath); !NT_SUCCESS(status)) return status;
  RegistryState& state = State();
  HostLock guard(state.lock);
  state.devices[pdo] = DeviceKeys{std::string(hardwarePath), std::string(devicePath)};
  return STATUS_SUCCESS;
}

void UnregisterDeviceKeys(const void* pdo) {
  RegistryState& state = State();
  HostLock guard(state.lock);
  state.devices.erase(pdo);
}

NTSTATUS QueryDeviceRegistryKeyPath(const void* pdo, DeviceRegistryKey which, std::string* path) {
  if (!path) return STATUS_INVALID_PARAMETER;
  RegistryState& state = State();
  HostLock guard(state.lock);
  auto it = state.devices.find(pdo);
  // A PDO never registered, or unregistered since, gets STATUS_INVALID_DEVICE_REQUEST.
  if (it == state.devices.end()) return STATUS_INVALID_DEVICE_REQUEST;
  *path = which == DeviceRegistryKey::Hardware ? it->second.hardwarePath : it->second.devicePath;
  return STATUS_SUCCESS;
}

NTSTATUS OpenDeviceRegistryKey(const void* pdo, DeviceRegistryKey which, RegistryHandle* handle) {
  std::string path;
  if (NTSTATUS status = QueryDeviceRegistryKeyPath(pdo, which, &path); !NT_SUCCESS(status)) return status;
  // A key removed since registration is made again, as Plug and Play recreates a device's keys.
  if (NTSTATUS status = CreateKeyTree(path); !NT_SUCCESS(status)) return status;
  // The returned handle is an ordinary one and must be closed with CloseKey.
  return OpenKey(path, handle);
}

NTSTATUS EnumerateSubkeys(std::string_view path, std::vector<std::string>* names) {
  std::vector<std::string_view> parts;
  // A null output vector is also reported as STATUS_OBJECT_NAME_INVALID, and unlike the handle
  // functions these lookups do not check the IRQL.
  if (!names || !SplitPath(path, &parts)) return STATUS_OBJECT_NAME_INVALID;
  RegistryState& state = State();
  HostLock guard(state.lock);
  Key* key = Walk(state.root.get(), parts, false);
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  names->clear();
  // Names come in creation order, not sorted.
  for (const auto& child : key->children) names->push_back(child->name);
  return STATUS_SUCCESS;
}

NTSTATUS EnumerateValues(std::string_view path, std::vector<RegistryValue>* values) {
  std::vector<std::string_view> parts;
  if (!values || !SplitPath(path, &parts)) return STATUS_OBJECT_NAME_INVALID;
  RegistryState& state = State();
  HostLock guard(state.lock);
  Key* key = Walk(state.root.get(), parts, false);
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  values->clear();
  // Each value is copied out, so the caller's list does not change along with the registry.
  for (const Value& value : key->values) values->push_back(RegistryValue{value.name, value.type, value.data});
  return STATUS_SUCCESS;
}

NTSTATUS SaveRegistry(const std::string& fileName) {
  std::ostringstream text;
  text << kFileHeader << "\n";
  {
    RegistryState& state = State();
    HostLock guard(state.lock);
    // The text is built under the lock and written out after the lock is released, so file output
    // never holds the registry lock.
    SaveKey(state.root.get(), "", text);
  }
  // trunc replaces any earlier content of the file.
  std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
  if (!file) return STATUS_UNSUCCESSFUL;
  file << text.str();
  file.flush();
  return file ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Loading merges: keys in the file are found or created and their values overwritten, while keys
// and values absent from the file are kept.
NTSTATUS LoadRegistry(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::vector<LoadedKey> keys;
  if (!ParseFile(file, &keys)) return STATUS_UNSUCCESSFUL;
  RegistryState& state = State();
  HostLock guard(state.lock);
  for (LoadedKey& loaded : keys) {
    std::vector<std::string_view> parts;
    SplitPath(loaded.path, &parts);  // checked while parsing
    Key* key = Walk(state.root.get(), parts, true);
    for (Value& value : loaded.values) StoreValue(key, value.name, value.type, std::move(value.data));
  }
  return STATUS_SUCCESS;
}

// Decodes UTF-8 one sequence at a time into little-endian UTF-16 with a terminating zero unit.
// Example: "é" is C3 A9, giving 0x03 << 6 | 0x29 = 0xE9, stored as E9 00 and followed by 00 00.
std::vector<uint8_t> Utf16FromNarrow(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = uint8_t(text[i]);
    uint32_t cp = kReplacement;
    size_t extra = 0;
    uint32_t minimum = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, extra = 1, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, extra = 2, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, extra = 3, minimum = 0x10000;
    } else {
      cp = kReplacement;
    }
    ++i;
    // A lone continuation byte, or a byte from F8 up, has extra 0 and becomes one replacement
    // character, consuming one byte.
    bool good = b < 0x80 || extra > 0;
    for (size_t k = 0; good && k < extra; ++k, ++i) {
      // On a bad continuation byte the loop breaks before advancing i, so that byte is read again
      // as the start of the next sequence.
      if (i >= text.size() || (uint8_t(text[i]) & 0xC0) != 0x80) {
        good = false;
        break;
      }
      cp = cp << 6 | (uint8_t(text[i]) & 0x3F);
    }
    // Overlong forms (C0 80 gives 0, below the 0x80 minimum), code points past 0x10FFFF and
    // encoded surrogates all become the replacement character.
    if (!good || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    // Example: U+1F600 minus 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendUtf16(&out, 0xD800 | (cp >> 10));
      AppendUtf16(&out, 0xDC00 | (cp & 0x3FF));
    } else {
      AppendUtf16(&out, cp);
    }
  }
  AppendUtf16(&out, 0);
  return out;
}

std::string NarrowFromUtf16(const uint8_t* data, size_t length) {
  std::string out;
  if (!data) return out;
  // A trailing odd byte is ignored, and decoding stops at the first zero unit.
  size_t units = length / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t unit = uint32_t(data[2 * i]) | uint32_t(data[2 * i + 1]) << 8;
    if (unit == 0) break;
    uint32_t cp = unit;
    // A high surrogate followed by anything but a low one becomes the replacement character, and
    // the following unit is decoded on its own in the next pass. Example: D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      uint32_t low = uint32_t(data[2 * i + 2]) | uint32_t(data[2 * i + 3]) << 8;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        cp = kReplacement;
      }
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(&out, cp);
  }
  return out;
}

}  // namespace kernel
