// Registry access: the kept service path, key paths built in pool buffers, and the value read and
// write rules shared by every key the driver uses.
#include "driver/core/registry_access.h"

#include <cstring>

#include "kernel/registry.h"

namespace driver {
namespace {

// Driver-wide record with the copy of the service path, kept in the driver object.
struct ServicePathRecord {
  char* path = nullptr;  // non-paged pool "200M", length + 2 bytes, zero-terminated
  size_t length = 0;

  ServicePathRecord() = default;
  ServicePathRecord(const ServicePathRecord&) = delete;
  ServicePathRecord& operator=(const ServicePathRecord&) = delete;
  ~ServicePathRecord() { Release(); }
  void Release() {
    if (path) kernel::FreePool(path, kTagServicePath);
    path = nullptr;
    length = 0;
  }
};

std::string_view ServicePath(kernel::DriverObject* driver) {
  if (!driver) return {};
  const ServicePathRecord* record = kernel::DriverState<ServicePathRecord>(driver);
  if (!record || !record->path) return {};
  return {record->path, record->length};
}

// A key path built in a "regy" pool buffer: base, or base + "\" + subkey.
class KeyPath {
 public:
  NTSTATUS Build(std::string_view base, std::string_view subkey) {
    // Sized for the wide form, "%ws\%ws" with its terminator, which covers the narrow one.
    const size_t bytes = (base.size() + subkey.size()) * 2 + 4;
    block_ = kernel::PoolBlock::Allocate(kernel::PoolType::Paged, bytes, kTagRegistryBuffer, kernel::PoolFlags::Zeroed);
    if (!block_) return STATUS_INSUFFICIENT_RESOURCES;
    char* text = block_.as<char>();
    std::memcpy(text, base.data(), base.size());
    length_ = base.size();
    if (!subkey.empty()) {
      text[length_++] = '\\';
      std::memcpy(text + length_, subkey.data(), subkey.size());
      length_ += subkey.size();
    }
    return STATUS_SUCCESS;
  }
  std::string_view View() const { return {block_.as<char>(), length_}; }

 private:
  kernel::PoolBlock block_;
  size_t length_ = 0;
};

// "Parameters\%04lX": the slot in at least four upper-case hexadecimal digits.
size_t FormatDeviceSubkey(uint32_t slot, char (&out)[24]) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char digits[8];
  size_t count = 0;
  do {
    digits[count++] = kDigits[slot & 0xF];
    slot >>= 4;
  } while (slot != 0);
  while (count < 4) digits[count++] = '0';
  size_t at = 0;
  for (const char c : std::string_view(kSettingsSubkey)) out[at++] = c;
  out[at++] = '\\';
  while (count > 0) out[at++] = digits[--count];
  return at;
}

bool ValidRequest(std::string_view name, const void* buffer, uint32_t width) {
  return !name.empty() && buffer != nullptr && width != 0;
}

// The one read rule, on an open key.
NTSTATUS ReadValue(kernel::RegistryHandle key, std::string_view name, uint32_t width, void* destination) {
  // Room for the 12-byte header and width + 4 data bytes: a value up to 4 bytes too wide still
  // reads (and is then ignored), anything longer overflows the buffer and fails.
  const uint32_t bufferBytes = width + 16;
  kernel::PoolBlock buffer =
      kernel::PoolBlock::Allocate(kernel::PoolType::Paged, bufferBytes, kTagRegistryBuffer, kernel::PoolFlags::Zeroed);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  uint32_t needed = 0;
  NTSTATUS status = kernel::QueryValueKey(key, name, kernel::KeyValueInformationClass::KeyValuePartialInformation,
                                          buffer.get(), bufferBytes, &needed);
  if (!NT_SUCCESS(status)) return status;
  // The header is read field by field from its fixed offsets.
  const auto* bytes = buffer.as<const uint8_t>();
  uint32_t dataLength = 0;
  std::memcpy(&dataLength, bytes + 8, sizeof dataLength);
  if (dataLength <= width) {
    std::memcpy(destination, bytes + kernel::kKeyValuePartialInformationHeaderSize, dataLength);
  }
  return STATUS_SUCCESS;
}

// Reads a value of the key at `path`, which is opened, not created.
NTSTATUS ReadKeyValue(std::string_view path, std::string_view name, uint32_t width, void* destination) {
  kernel::RegistryHandle key = kernel::RegistryHandle::Invalid;
  NTSTATUS status = kernel::OpenKey(path, &key);
  if (!NT_SUCCESS(status)) return status;
  status = ReadValue(key, name, width, destination);
  (void)kernel::CloseKey(key);
  return status;
}

// Writes a value to the key at `path`, created when absent.
NTSTATUS WriteKeyValue(std::string_view path, std::string_view name, uint32_t type, uint32_t width,
                       const void* source) {
  kernel::RegistryHandle key = kernel::RegistryHandle::Invalid;
  NTSTATUS status = kernel::CreateKey(path, &key);
  if (!NT_SUCCESS(status)) return status;
  status = kernel::SetValueKey(key, name, type, source, width);
  (void)kernel::CloseKey(key);
  return status;
}

// A read width beyond this is no setting of the driver; it also keeps width + 16 from wrapping.
constexpr uint32_t kMaxValueWidth = 0x10000;

bool ValidInstancePath(std::string_view path) {
  size_t names = 0;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      const std::string_view part = path.substr(start, i - start);
      if (part.empty() || part == "." || part == "..") return false;
      ++names;
      start = i + 1;
    } else if (static_cast<unsigned char>(path[i]) < 0x20 || path[i] == 0x7F) {
      return false;
    }
  }
  return names == 3;
}

}  // namespace

NTSTATUS SetServicePath(kernel::DriverObject* driver, std::string_view registryPath) {
  if (!driver) return STATUS_INVALID_PARAMETER;
  ServicePathRecord* record = kernel::DriverState<ServicePathRecord>(driver);
  if (!record) {
    NTSTATUS status = kernel::CreateDriverState(driver, &record);
    if (!NT_SUCCESS(status)) return status;
  }
  record->Release();
  auto* copy = static_cast<char*>(kernel::AllocatePool(kernel::PoolType::NonPaged, registryPath.size() + 2,
                                                       kTagServicePath, kernel::PoolFlags::Zeroed));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, registryPath.data(), registryPath.size());
  record->path = copy;
  record->length = registryPath.size();
  return STATUS_SUCCESS;
}

void FreeServicePath(kernel::DriverObject* driver) {
  if (!driver) return;
  if (ServicePathRecord* record = kernel::DriverState<ServicePathRecord>(driver)) record->Release();
}

NTSTATUS ReadParameter(kernel::DriverObject* driver, std::string_view name, uint32_t width, void* destination) {
  if (!ValidRequest(name, destination, width) || width > kMaxValueWidth) return STATUS_INVALID_PARAMETER;
  const std::string_view base = ServicePath(driver);
  if (base.empty()) return STATUS_UNSUCCESSFUL;
  KeyPath path;
  NTSTATUS status = path.Build(base, kSettingsSubkey);
  if (!NT_SUCCESS(status)) return status;
  return ReadKeyValue(path.View(), name, width, destination);
}

NTSTATUS WriteParameter(kernel::DriverObject* driver, std::string_view name, uint32_t width, const void* source) {
  if (!ValidRequest(name, source, width)) return STATUS_INVALID_PARAMETER;
  const std::string_view base = ServicePath(driver);
  if (base.empty()) return STATUS_UNSUCCESSFUL;
  KeyPath path;
  NTSTATUS status = path.Build(base, kSettingsSubkey);
  if (!NT_SUCCESS(status)) return status;
  return WriteKeyValue(path.View(), name, kernel::REG_BINARY, width, source);
}

NTSTATUS WriteDeviceValue(kernel::DriverObject* driver, uint32_t slot, std::string_view name, uint32_t width,
                          const void* source) {
  return WriteDeviceValueTyped(driver, slot, name, kernel::REG_BINARY, width, source);
}

NTSTATUS WriteDeviceValueTyped(kernel::DriverObject* driver, uint32_t slot, std::string_view name, uint32_t type,
                               uint32_t width, const void* source) {
  if (!ValidRequest(name, source, width)) return STATUS_INVALID_PARAMETER;
  const std::string_view base = ServicePath(driver);
  if (base.empty()) return STATUS_UNSUCCESSFUL;
  char subkey[24];
  const size_t subkeyLength = FormatDeviceSubkey(slot, subkey);
  KeyPath path;
  NTSTATUS status = path.Build(base, {subkey, subkeyLength});
  if (!NT_SUCCESS(status)) return status;
  return WriteKeyValue(path.View(), name, type, width, source);
}

NTSTATUS AccessHardwareKey(AdapterContext& adapter, bool write, std::string_view name, uint32_t width,
                           void* buffer) {
  if (!ValidRequest(name, buffer, width) || width > kMaxValueWidth) return STATUS_INVALID_PARAMETER;
  // A REG_DWORD is four bytes; any other width would store a malformed value.
  if (write && width != 4) return STATUS_INVALID_PARAMETER;
  if (!adapter.physicalDeviceObject) return STATUS_UNSUCCESSFUL;
  kernel::RegistryHandle key = kernel::RegistryHandle::Invalid;
  NTSTATUS status =
      kernel::OpenDeviceRegistryKey(adapter.physicalDeviceObject, kernel::DeviceRegistryKey::Hardware, &key);
  if (!NT_SUCCESS(status)) return status;
  if (write) {
    status = kernel::SetValueKey(key, name, kernel::REG_DWORD, buffer, width);
  } else {
    status = ReadValue(key, name, width, buffer);
  }
  (void)kernel::CloseKey(key);
  return status;
}

NTSTATUS WriteEnumValue(std::string_view instancePath, std::string_view name, std::string_view text) {
  if (name.empty() || !ValidInstancePath(instancePath)) return STATUS_INVALID_PARAMETER;
  KeyPath path;
  NTSTATUS status = path.Build(kEnumRoot, instancePath);
  if (!NT_SUCCESS(status)) return status;
  kernel::RegistryHandle key = kernel::RegistryHandle::Invalid;
  status = kernel::CreateKey(path.View(), &key);
  if (!NT_SUCCESS(status)) return status;
  status = kernel::SetStringValue(key, name, text);
  (void)kernel::CloseKey(key);
  return status;
}

}  // namespace driver
