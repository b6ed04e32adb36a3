// The seams between the files of the kernel layer's I/O half (requests, devices, drivers, the I/O,
// Plug and Play and power managers, interfaces). Not for driver code and not for tests.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/device.h"
#include "kernel/driver.h"
#include "kernel/host_lock.h"
#include "kernel/irp.h"
#include "kernel/pnp.h"
#include "kernel/sync.h"

namespace kernel {

inline constexpr PoolTag kIrpTag{"Irp "};
inline constexpr PoolTag kMdlTag{"Mdl "};
inline constexpr PoolTag kDeviceTag{"Devo"};
inline constexpr PoolTag kDriverTag{"Drvo"};
inline constexpr PoolTag kDriverExtensionTag{"DrvX"};
inline constexpr PoolTag kSystemBufferTag{"IoSb"};
inline constexpr PoolTag kFileTag{"File"};

// Who finishes a request when its completion walk passes the top location.
enum class IrpKind : uint8_t {
  DriverAllocated,  // AllocateIrp: its owner must stop the walk and free it
  Threaded,         // built by the I/O manager: buffers, status block, event, then freed
};

struct IrpInternals {
  IrpKind kind = IrpKind::DriverAllocated;
  std::atomic<bool> completing{false};         // a completion walk is between routines
  std::atomic<uint32_t> dispatchGeneration{0};  // counts CallDriver calls
  std::atomic<uint32_t> powerDispatches{0};
  std::atomic<uint32_t> powerStarts{0};

  // Threaded requests.
  bool bufferedControl = false;    // a METHOD_BUFFERED device-control request
  void* bufferedOutput = nullptr;  // METHOD_BUFFERED: where the output is copied back
  uint32_t bufferedOutputLength = 0;
  bool ownsSystemBuffer = false;
  // Runs instead of storing the status block and setting the event (the power manager's
  // requests); the thread that ran it frees the request after it returns, and a shutdown waits
  // for that.
  void (*finish)(Irp* irp, void* context) = nullptr;
  void* finishContext = nullptr;
};

inline IrpInternals& Internals(Irp* irp) { return *irp->internals_; }

// Requests (irp.cpp).
Irp* AllocateIrpOfKind(int8_t stackSize, IrpKind kind);
bool IrpIsLive(Irp* irp);
// Requests whose locations still name `device` (dispatched to it and not yet completed past it).
size_t IrpsPendingOn(DeviceObject* device);

// Frees a threaded request that was never sent, with what the I/O manager attached to it.
void DiscardThreadedRequest(Irp* irp);

// Builds a threaded request for `device`'s stack with the first location's major and minor set.
Irp* BuildSynchronousRequest(uint8_t majorFunction, uint8_t minorFunction, DeviceObject* device, Event* event,
                             IoStatusBlock* ioStatus);

// Sends a threaded request to the top of `device`'s stack and waits for it; returns its final
// status. Breaches when the driver returns a status other than STATUS_PENDING without having
// completed the request. Passive level.
NTSTATUS SendAndWait(DeviceObject* device, Irp* irp, Event& event, IoStatusBlock& ioStatus);

struct BuiltInPdo;  // pnp.cpp

struct DeviceObjectInternals {
  DeviceObject* lowerDevice = nullptr;  // guarded by the stack lock (device.cpp)
  std::atomic<int32_t> references{0};
  std::atomic<bool> deleted{false};
  // Set under the device register's lock once DeleteDevice is done with the device; the one that
  // then sees no references left (DeleteDevice or the last DereferenceDevice) frees it.
  bool deleteFinished = false;
  // Set under the same lock by a shutdown that found the device still referenced: its memory is
  // then never freed, so that the holders' late dereferences stay harmless.
  bool abandoned = false;
  bool isPdo = false;
  uint32_t pdoNumber = 0;
  DeviceObject* nextInDriver = nullptr;  // guarded by the driver list lock (driver.cpp)
  BuiltInPdo* builtInPdo = nullptr;      // PDOs of the built-in bus
};

// Devices (device.cpp).
bool DeviceIsLive(const DeviceObject* device);
void MarkPhysicalDevice(DeviceObject* device, uint32_t number);

// Drivers (driver.cpp).
NTSTATUS CreateDriverObject(std::string_view registryPath, DriverObject** driver);
void FreeDriverObject(DriverObject* driver);
void LinkDevice(DriverObject* driver, DeviceObject* device);
void UnlinkDevice(DriverObject* driver, DeviceObject* device);
size_t DevicesOf(DriverObject* driver);

// Boot and shutdown of each part; io_machine.cpp runs them in an order that lets every report
// name what it found (files and requests before the devices they point at, devices before their
// drivers).
void InterfaceBoot();
void PnpBoot();
std::string InterfaceShutdownReport();
std::string IrpShutdownReport();
std::string DeviceShutdownReport();
std::string DriverShutdownReport();
namespace io {
std::string FileShutdownReport();
}

// Interfaces (interface.cpp): the PDO is going away.
void ForgetDeviceInterfaces(DeviceObject* pdo);
// Finds the enabled interface whose link `path` starts with (followed by nothing or "\..."), and
// returns its PDO with a reference taken and the file name a create on it carries: "\" + the
// reference string (when there is one) + the rest of the path. STATUS_OBJECT_NAME_NOT_FOUND when
// there is none.
NTSTATUS ResolveDeviceInterface(std::string_view path, DeviceObject** pdo, std::string* fileName);
void ForgetBuiltInPdo(DeviceObject* pdo);  // pnp.cpp

}  // namespace kernel
