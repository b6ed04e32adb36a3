// Device interfaces, their listeners and custom device-change records. Notices are delivered on
// workers of the work queue, one at a time and in the order the changes happened, so a listener
// never runs inside the driver call that caused its notice.
#include "kernel/interface.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "kernel/io_internal.h"
#include "kernel/machine.h"
#include "kernel/registry.h"
#include "kernel/thread.h"

namespace kernel {

namespace rule = verifier::rule;

// An entry stays allocated until holds drops to zero, so a queued notice can still read it after
// unregistering.
struct NotificationEntry {
  enum class Kind : uint8_t { Interface, Target } kind;
  Guid interfaceClass;
  DeviceObject* pdo = nullptr;
  InterfaceChangeCallback interfaceCallback = nullptr;
  TargetDeviceChangeCallback targetCallback = nullptr;
  void* context = nullptr;
  // A removed entry gets no new notices, and Drain discards those already queued.
  bool removed = false;  // guarded by the state lock
  int32_t holds = 1;     // the registration plus queued notices; guarded by the state lock
};

namespace {

// Registered links stay here, enabled or not, until their physical device object is forgotten or
// the machine boots again.
struct InterfaceRecord {
  Guid interfaceClass;
  DeviceObject* pdo;
  std::string link;
  std::string referenceString;
  bool enabled = false;
};

// Each notice carries its own copies of the link and record, so later changes to the interfaces do
// not alter what the listener sees.
struct Notice {
  NotificationEntry* entry = nullptr;  // null: a completion callback
  InterfaceChange event = InterfaceChange::Arrival;
  std::string link;
  std::vector<uint8_t> record;
  DeviceChangeCompleteCallback complete = nullptr;
  void* completeContext = nullptr;
};

struct State {
  HostMutex lock;
  HostCondition changed;
  std::vector<InterfaceRecord> interfaces GUARDED_BY(lock);
  std::vector<NotificationEntry*> entries GUARDED_BY(lock);
  std::deque<Notice> notices GUARDED_BY(lock);
  // Set while a Drain work item is queued or running; Enqueue schedules a new one only when it is
  // clear, so one drainer at a time keeps notices in order.
  bool draining GUARDED_BY(lock) = false;
  // The entry whose callback runs now and its thread; UnregisterPlugPlayNotification waits on
  // these unless it is called from inside that callback.
  NotificationEntry* running GUARDED_BY(lock) = nullptr;
  std::thread::id runner GUARDED_BY(lock);
  // Injected failures by verifier::InterfaceFault; STATUS_SUCCESS where none is set.
  NTSTATUS faults[3] GUARDED_BY(lock) = {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS};
};

State& TheState() {
  static State instance;
  return instance;
}

// ASCII case folding; the cast to unsigned char keeps toupper defined for bytes above 127.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Indexes faults by the enum value, so each InterfaceFault needs its own slot in the three-element
// array.
NTSTATUS& Fault(State& state, verifier::InterfaceFault which) REQUIRES(state.lock) {
  return state.faults[static_cast<size_t>(which)];
}

void ClearFaults(State& state) REQUIRES(state.lock) {
  for (NTSTATUS& fault : state.faults) fault = STATUS_SUCCESS;
}

// Called once for the registration and once for each delivered or discarded notice; the last call
// deletes the entry.
void Release(State& state, NotificationEntry* entry) REQUIRES(state.lock) {
  if (--entry->holds == 0) delete entry;
}

void Drain(void*) {
  State& state = TheState();
  HostLock lock(state.lock);
  while (!state.notices.empty()) {
    // Each notice is taken from the queue before the lock is dropped, so notices enqueued during a
    // callback wait their turn behind it.
    Notice notice = std::move(state.notices.front());
    state.notices.pop_front();
    NotificationEntry* entry = notice.entry;
    // A notice for an entry that was unregistered after it was queued is dropped, releasing only
    // its hold.
    if (entry && entry->removed) {
      Release(state, entry);
      continue;
    }
    state.running = entry;
    state.runner = std::this_thread::get_id();
    // The lock is released around the callback, so the listener may call back into these routines,
    // including unregistering itself.
    lock.native().unlock();
    if (!entry) {
      notice.complete(notice.completeContext);
    } else if (entry->kind == NotificationEntry::Kind::Interface) {
      entry->interfaceCallback(DeviceInterfaceChange{notice.event, entry->interfaceClass, notice.link}, entry->context);
    } else {
      std::span<const uint8_t> record(notice.record);
      // Reads little-endian fields of the copied record: bytes 24–27 give nameOffset, bytes 4–19
      // the event GUID, and the bytes after the header are the custom data.
      uint32_t nameOffset = uint32_t(record[24]) | uint32_t(record[25]) << 8 | uint32_t(record[26]) << 16 |
                            uint32_t(record[27]) << 24;
      Guid event;
      event.data1 = uint32_t(record[4]) | uint32_t(record[5]) << 8 | uint32_t(record[6]) << 16 | uint32_t(record[7]) << 24;
      event.data2 = static_cast<uint16_t>(record[8] | record[9] << 8);
      event.data3 = static_cast<uint16_t>(record[10] | record[11] << 8);
      for (int i = 0; i < 8; ++i) event.data4[i] = record[12 + i];
      entry->targetCallback(TargetDeviceChange{event, static_cast<int32_t>(nameOffset),
                                               record.subspan(kTargetDeviceCustomHeaderSize), record},
                            entry->context);
    }
    lock.native().lock();
    state.running = nullptr;
    if (entry) Release(state, entry);
    // Wakes an unregister that waits for this callback to finish.
    state.changed.NotifyAll();
  }
  // Cleared only once the queue is empty, so FlushPlugPlayNotifications returns only after the
  // last notice.
  state.draining = false;
  state.changed.NotifyAll();
}

void Enqueue(State& state, Notice notice) REQUIRES(state.lock) {
  // Each queued notice holds its entry, so an unregister meanwhile cannot delete it.
  if (notice.entry) ++notice.entry->holds;
  state.notices.push_back(std::move(notice));
  if (!state.draining) {
    state.draining = true;
    QueueWork(&Drain, nullptr);
  }
}

// Queues one notice for each live listener of the record's class.
void NotifyInterfaceChange(State& state, const InterfaceRecord& record, InterfaceChange event) REQUIRES(state.lock) {
  for (NotificationEntry* entry : state.entries) {
    if (entry->kind == NotificationEntry::Kind::Interface && !entry->removed && entry->interfaceClass == record.interfaceClass)
      Enqueue(state, Notice{entry, event, record.link, {}, nullptr, nullptr});
  }
}

}  // namespace

// Clears interfaces, queued notices and injected faults; registered listeners are kept.
void InterfaceBoot() {
  State& state = TheState();
  HostLock lock(state.lock);
  state.interfaces.clear();
  state.notices.clear();
  state.draining = false;
  ClearFaults(state);
}

std::string InterfaceShutdownReport() {
  State& state = TheState();
  HostLock lock(state.lock);
  std::string report;
  // Any entry still registered is reported and then deleted here.
  for (NotificationEntry* entry : state.entries) {
    report += std::string(rule::kNotificationNeverUnregistered) +
              (entry->kind == NotificationEntry::Kind::Interface ? ": interface class " + GuidToString(entry->interfaceClass)
                                                                 : std::string(": target device")) +
              "\n";
    delete entry;
  }
  state.entries.clear();
  for (Notice& notice : state.notices) (void)notice;  // the work queue ran them all before this
  state.notices.clear();
  state.interfaces.clear();
  return report;
}

std::string GuidToString(const Guid& guid) {
  char text[40];
  // A brace-enclosed 8-4-4-4-12 hex form, 38 characters, so it fits with its terminator in 40.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.data1, guid.data2,
                guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                guid.data4[6], guid.data4[7]);
  return text;
}

namespace {

// Where the registry keeps the devices' enumeration keys, as "<bus>\<hardware-id>\<instance>".
constexpr std::string_view kEnumRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";

// The start of a link: "\??\" + the device's instance path with '#' for '\' + "#", so that the
// driver can turn a link back into the device's Enum key. A device without registered keys (or
// whose key is not a three-part instance path) gets a name made from its number instead.
std::string LinkPrefix(DeviceObject* pdo) {
  std::string devicePath;
  if (NT_SUCCESS(QueryDeviceRegistryKeyPath(pdo, DeviceRegistryKey::Device, &devicePath)) &&
      devicePath.size() > kEnumRoot.size() && EqualNoCase(devicePath.substr(0, kEnumRoot.size()), kEnumRoot)) {
    std::string instance = devicePath.substr(kEnumRoot.size());
    // Exactly three non-empty parts, with no '#' already in them, so the '#' replacement can be
    // undone without ambiguity.
    const bool threeParts = std::count(instance.begin(), instance.end(), '\\') == 2 &&
                            instance.find('#') == std::string::npos && instance.front() != '\\' &&
                            instance.back() != '\\' && instance.find("\\\\") == std::string::npos;
    if (threeParts) {
      std::replace(instance.begin(), instance.end(), '\\', '#');
      return "\\??\\" + instance + "#";
    }
  }
  char prefix[48];
  // The fallback pads the device's number to four digits: number 7 ends the name in "#0007#".
  std::snprintf(prefix, sizeof prefix, "\\??\\NIVRA#DEV#%04u#", pdo->internals_->pdoNumber);
  return prefix;
}

}  // namespace

NTSTATUS RegisterDeviceInterface(DeviceObject* pdo, const Guid& interfaceClass, std::string_view referenceString,
                                 PoolString* link) {
  // Only a live, undeleted physical device object may register.
  if (!pdo || !DeviceIsLive(pdo) || !pdo->internals_->isPdo || pdo->internals_->deleted)
    return STATUS_INVALID_DEVICE_REQUEST;
  // A backslash in the reference string would make it impossible to split the link from the file
  // name that ResolveDeviceInterface passes on.
  if (referenceString.find('\\') != std::string_view::npos) return STATUS_INVALID_PARAMETER;
  std::string name = LinkPrefix(pdo);
  name += GuidToString(interfaceClass);
  if (!referenceString.empty()) {
    name += '\\';
    name += referenceString;
  }
  State& state = TheState();
  {
    HostLock lock(state.lock);
    if (NTSTATUS fault = Fault(state, verifier::InterfaceFault::Registration); fault != STATUS_SUCCESS) return fault;
    const InterfaceRecord* known = nullptr;
    for (const InterfaceRecord& record : state.interfaces)
      if (EqualNoCase(record.link, name)) known = &record;
    // Two devices that claim one instance path would share a link; the second is refused
    // rather than handed a link that opens the first.
    if (known && known->pdo != pdo) return STATUS_OBJECT_NAME_COLLISION;
    // A second registration of the same link by the same device succeeds without a second record;
    // a new record starts disabled.
    if (!known) state.interfaces.push_back({interfaceClass, pdo, name, std::string(referenceString), false});
  }
  // The link string is made after the lock is released; if that fails, the record remains
  // registered.
  return PoolString::Create(name, link);
}

NTSTATUS SetDeviceInterfaceState(std::string_view link, bool enable) {
  State& state = TheState();
  HostLock lock(state.lock);
  for (InterfaceRecord& record : state.interfaces) {
    if (!EqualNoCase(record.link, link)) continue;
    // Only enabling fails: disabling must always work, so that a driver can clean up.
    if (enable) {
      if (NTSTATUS fault = Fault(state, verifier::InterfaceFault::Enable); fault != STATUS_SUCCESS) return fault;
    }
    // Enabling an enabled link, or disabling a disabled one, succeeds and sends no notice.
    if (record.enabled != enable) {
      record.enabled = enable;
      NotifyInterfaceChange(state, record, enable ? InterfaceChange::Arrival : InterfaceChange::Removal);
    }
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Returns copies of the enabled links of that class, in registration order.
std::vector<std::string> GetDeviceInterfaces(const Guid& interfaceClass) {
  State& state = TheState();
  HostLock lock(state.lock);
  std::vector<std::string> links;
  for (const InterfaceRecord& record : state.interfaces)
    if (record.enabled && record.interfaceClass == interfaceClass) links.push_back(record.link);
  return links;
}

void ForgetDeviceInterfaces(DeviceObject* pdo) {
  State& state = TheState();
  HostLock lock(state.lock);
  for (auto it = state.interfaces.begin(); it != state.interfaces.end();) {
    if (it->pdo != pdo) {
      ++it;
      continue;
    }
    // Enabled interfaces get a removal notice before their records go; disabled ones are erased
    // without one.
    if (it->enabled) NotifyInterfaceChange(state, *it, InterfaceChange::Removal);
    it = state.interfaces.erase(it);
  }
}

NTSTATUS ResolveDeviceInterface(std::string_view path, DeviceObject** pdo, std::string* fileName) {
  State& state = TheState();
  HostLock lock(state.lock);
  for (const InterfaceRecord& record : state.interfaces) {
    if (!record.enabled || path.size() < record.link.size()) continue;
    std::string_view rest = path.substr(record.link.size());
    // Matches only at a name boundary: the path must equal the link or continue with a backslash.
    if (!EqualNoCase(path.substr(0, record.link.size()), record.link) || (!rest.empty() && rest[0] != '\\')) continue;
    // The device reference taken here goes to the caller with the returned device.
    ReferenceDevice(record.pdo);
    *pdo = record.pdo;
    *fileName = (record.referenceString.empty() ? std::string() : "\\" + record.referenceString) + std::string(rest);
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RegisterInterfaceNotification(const Guid& interfaceClass, bool includeExisting,
                                       InterfaceChangeCallback callback, void* context, NotificationEntry** entry) {
  if (!callback) return STATUS_INVALID_PARAMETER;
  // holds starts at 1 for the registration; removed starts false.
  auto* created = new NotificationEntry{NotificationEntry::Kind::Interface, interfaceClass, nullptr, callback, nullptr, context};
  State& state = TheState();
  HostLock lock(state.lock);
  // The entry is listed before existing arrivals are queued, under one lock hold, so no arrival
  // between the two is missed or sent twice.
  state.entries.push_back(created);
  if (includeExisting) {
    for (const InterfaceRecord& record : state.interfaces)
      if (record.enabled && record.interfaceClass == interfaceClass)
        Enqueue(state, Notice{created, InterfaceChange::Arrival, record.link, {}, nullptr, nullptr});
  }
  *entry = created;
  return STATUS_SUCCESS;
}

NTSTATUS RegisterTargetDeviceNotification(DeviceObject* device, TargetDeviceChangeCallback callback, void* context,
                                          NotificationEntry** entry) {
  if (!callback || !device) return STATUS_INVALID_PARAMETER;
  // Stores the bottom of the stack, so a report made through any device of that stack reaches the
  // listener.
  auto* created = new NotificationEntry{NotificationEntry::Kind::Target, Guid{}, GetLowestDevice(device), nullptr,
                                        callback, context};
  State& state = TheState();
  HostLock lock(state.lock);
  state.entries.push_back(created);
  *entry = created;
  return STATUS_SUCCESS;
}

NTSTATUS UnregisterPlugPlayNotification(NotificationEntry* entry) {
  State& state = TheState();
  HostLock lock(state.lock);
  auto it = std::find(state.entries.begin(), state.entries.end(), entry);
  if (it == state.entries.end()) return STATUS_INVALID_PARAMETER;
  state.entries.erase(it);
  // Marking removed under the lock stops both new notices and delivery of those already queued.
  entry->removed = true;
  while (state.running == entry && state.runner != std::this_thread::get_id()) state.changed.Wait(lock);
  // Drops only the registration's hold; queued notices keep the entry until Drain releases them.
  Release(state, entry);
  return STATUS_SUCCESS;
}

NTSTATUS ReportTargetDeviceChangeAsynchronous(DeviceObject* pdo, std::span<const uint8_t> record,
                                              DeviceChangeCompleteCallback callback, void* context) {
  if (!pdo || record.size() < kTargetDeviceCustomHeaderSize) return STATUS_INVALID_PARAMETER;
  const uint16_t version = static_cast<uint16_t>(record[0] | record[1] << 8);
  const uint16_t size = static_cast<uint16_t>(record[2] | record[3] << 8);
  // The record's own size field must lie between the header size and the bytes passed; only that
  // many bytes are copied.
  if (version != 1 || size < kTargetDeviceCustomHeaderSize || size > record.size()) return STATUS_INVALID_PARAMETER;
  DeviceObject* bottom = GetLowestDevice(pdo);
  State& state = TheState();
  HostLock lock(state.lock);
  // A report that fails is not delivered, and its completion callback does not run.
  if (NTSTATUS fault = Fault(state, verifier::InterfaceFault::TargetDeviceChangeReport); fault != STATUS_SUCCESS)
    return fault;
  for (NotificationEntry* entry : state.entries) {
    if (entry->kind == NotificationEntry::Kind::Target && !entry->removed && entry->pdo == bottom)
      Enqueue(state, Notice{entry, InterfaceChange::Arrival, {}, std::vector<uint8_t>(record.begin(), record.begin() + size),
                            nullptr, nullptr});
  }
  // The completion notice is queued after every listener's notice, so it runs only once they have
  // all been delivered.
  if (callback) Enqueue(state, Notice{nullptr, InterfaceChange::Arrival, {}, {}, callback, context});
  return STATUS_PENDING;
}

namespace verifier {

void FailInterfaceCalls(InterfaceFault which, NTSTATUS status) {
  State& state = TheState();
  HostLock lock(state.lock);
  Fault(state, which) = status;
}

void ClearInterfaceFaults() {
  State& state = TheState();
  HostLock lock(state.lock);
  ClearFaults(state);
}

}  // namespace verifier

void FlushPlugPlayNotifications() {
  State& state = TheState();
  HostLock lock(state.lock);
  while (state.draining || !state.notices.empty()) state.changed.Wait(lock);
}

}  // namespace kernel
