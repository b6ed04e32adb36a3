// The I/O manager's calls for users of a driver: open, device control, write and close, each a
// request built as the system builds it, sent to the top of the device's stack and waited for.
#include "kernel/io.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "kernel/interface.h"
#include "kernel/io_internal.h"
#include "kernel/machine.h"

namespace kernel::io {

namespace {

// Holds every file object from the moment OpenReferenced creates it until FreeFile or the shutdown
// report removes it; OpenFilesOn and FileShutdownReport read it under `lock`.
struct FileRegister {
  HostMutex lock;
  std::unordered_set<FileObject*> open GUARDED_BY(lock);
};

// A function-local static, so the register is built on first use.
FileRegister& Files() {
  static FileRegister instance;
  return instance;
}

// Removes the file from the register before destroying it, so OpenFilesOn never counts a file
// whose memory is going; then drops the device reference the file held.
void FreeFile(FileObject* file) {
  {
    FileRegister& reg = Files();
    HostLock lock(reg.lock);
    reg.open.erase(file);
  }
  DereferenceDevice(file->deviceObject);
  file->~FileObject();
  FreePool(file, kFileTag);
}

}  // namespace

std::string FileShutdownReport() {
  std::vector<FileObject*> left;
  {
    FileRegister& reg = Files();
    HostLock lock(reg.lock);
    // Copies the set so the lock is not held while each file is reported and destroyed, and
    // erasing inside the loop does not disturb the iteration.
    left.assign(reg.open.begin(), reg.open.end());
  }
  std::string report;
  for (FileObject* file : left) {
    report += std::string(verifier::rule::kFileNeverClosed) + ": \"" + file->fileName.c_str() + "\"\n";
    // The device register frees what is left of the devices; only the file's own memory goes here.
    {
      FileRegister& reg = Files();
      HostLock lock(reg.lock);
      reg.open.erase(file);
    }
    file->~FileObject();
    FreePool(file, kFileTag);
  }
  return report;
}

namespace {

// The request for `file`: built for the top of its device's stack, carrying the file and its mode.
void AddressToFile(Irp* irp, FileObject* file) {
  // The next location is the first one the top driver sees, so the file must go there rather than
  // in the current one.
  irp->requestorMode = file->requestorMode;
  GetNextIrpStackLocation(irp)->fileObject = file;
}

// Opens `pdo` (one reference on it is handed over to the file object, or dropped on failure).
NTSTATUS OpenReferenced(DeviceObject* pdo, std::string_view fileName, ProcessorMode mode, FileObject** file) {
  *file = nullptr;
  // No file will take ownership of the reference handed in, so it is dropped here before
  // returning.
  if (IsDeviceDeleted(pdo)) {
    DereferenceDevice(pdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  void* block = AllocatePool(PoolType::NonPaged, sizeof(FileObject), kFileTag);
  if (!block) {
    DereferenceDevice(pdo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The file goes into the register before its name is copied, so every later failure can go
  // through FreeFile, which both unregisters it and drops the device reference.
  auto* created = new (block) FileObject();
  created->deviceObject = pdo;
  created->requestorMode = mode;
  {
    FileRegister& reg = Files();
    HostLock lock(reg.lock);
    reg.open.insert(created);
  }
  if (!NT_SUCCESS(PoolString::Create(fileName, &created->fileName))) {
    FreeFile(created);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The create goes to the top of the stack above `pdo`, but the file keeps naming `pdo` itself,
  // which is what OpenFilesOn matches against.
  DeviceObject* top = GetAttachedDevice(pdo);
  Event done(EventType::Notification, false);
  IoStatusBlock ioStatus;
  // The event and status block live on this stack frame; that is enough because SendAndWait does
  // not return until the request is finished.
  Irp* irp = BuildSynchronousRequest(IRP_MJ_CREATE, 0, top, &done, &ioStatus);
  if (!irp) {
    FreeFile(created);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  AddressToFile(irp, created);
  NTSTATUS status = SendAndWait(top, irp, done, ioStatus);
  // A failed create frees the file without sending cleanup or close, and `*file` stays null.
  if (!NT_SUCCESS(status)) {
    FreeFile(created);
    return status;
  }
  *file = created;
  return status;
}

// Sends a request that carries no parameters beyond the file; Close uses it for both cleanup and
// close, and `result` may be null.
NTSTATUS SendOnFile(FileObject* file, uint8_t majorFunction, IoStatusBlock* result) {
  DeviceObject* top = GetAttachedDevice(file->deviceObject);
  Event done(EventType::Notification, false);
  IoStatusBlock ioStatus;
  Irp* irp = BuildSynchronousRequest(majorFunction, 0, top, &done, &ioStatus);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  AddressToFile(irp, file);
  NTSTATUS status = SendAndWait(top, irp, done, ioStatus);
  if (result) *result = ioStatus;
  return status;
}

}  // namespace

// ResolveDeviceInterface takes a reference on the PDO only when it succeeds, so an early return
// has nothing to drop; on success OpenReferenced takes ownership of that reference.
NTSTATUS OpenChannel(std::string_view path, ProcessorMode mode, FileObject** file) {
  *file = nullptr;
  DeviceObject* pdo = nullptr;
  std::string fileName;
  NTSTATUS status = ResolveDeviceInterface(path, &pdo, &fileName);
  if (!NT_SUCCESS(status)) return status;
  return OpenReferenced(pdo, fileName, mode, file);
}

// Opening from the lowest device makes the file name the PDO, as files from OpenChannel do; the
// reference taken here is the one OpenReferenced consumes.
NTSTATUS OpenDevice(DeviceObject* device, std::string_view fileName, ProcessorMode mode, FileObject** file) {
  DeviceObject* bottom = GetLowestDevice(device);
  ReferenceDevice(bottom);
  return OpenReferenced(bottom, fileName, mode, file);
}

NTSTATUS DeviceControl(FileObject* file, uint32_t ioControlCode, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputLength, uint32_t* bytesReturned) {
  // Cleared first, so a failure to build the request reports zero bytes.
  if (bytesReturned) *bytesReturned = 0;
  DeviceObject* top = GetAttachedDevice(file->deviceObject);
  Event done(EventType::Notification, false);
  IoStatusBlock ioStatus;
  Irp* irp = BuildDeviceIoControlRequest(ioControlCode, top, input, inputLength, output, outputLength, false, &done,
                                         &ioStatus);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  AddressToFile(irp, file);
  NTSTATUS status = SendAndWait(top, irp, done, ioStatus);
  // Copied whatever the status is, so an error status can still report a nonzero count if the
  // driver set one.
  if (bytesReturned) *bytesReturned = static_cast<uint32_t>(ioStatus.information);
  return status;
}

NTSTATUS Write(FileObject* file, const void* buffer, uint32_t length, uint32_t* written) {
  if (written) *written = 0;
  DeviceObject* top = GetAttachedDevice(file->deviceObject);
  Event done(EventType::Notification, false);
  IoStatusBlock ioStatus;
  Irp* irp = BuildSynchronousRequest(IRP_MJ_WRITE, 0, top, &done, &ioStatus);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  AddressToFile(irp, file);
  // The length is stored even for a zero-length write, which attaches no buffer.
  GetNextIrpStackLocation(irp)->parameters.write.length = length;
  if (length > 0) {
    bool ok = true;
    // Direct I/O is checked first, so a device with both flags gets an MDL; the pages are probed
    // for read access in the file's mode because the device reads from the caller's buffer.
    if (top->flags & DO_DIRECT_IO) {
      Mdl* mdl = AllocateMdl(const_cast<void*>(buffer), length, false, false, irp);
      ok = mdl && NT_SUCCESS(ProbeAndLockPages(mdl, file->requestorMode, LockOperation::IoReadAccess));
    } else if (top->flags & DO_BUFFERED_IO) {
      void* copy = AllocatePool(PoolType::NonPaged, length, kSystemBufferTag);
      ok = copy != nullptr;
      if (ok) {
        std::memcpy(copy, buffer, length);
        irp->associatedIrp.systemBuffer = copy;
        // Marks the copy to be freed along with the request.
        Internals(irp).ownsSystemBuffer = true;
      }
    } else {
      irp->userBuffer = const_cast<void*>(buffer);
    }
    if (!ok) {
      // The request was never sent, so it is freed together with whatever was already attached to
      // it.
      DiscardThreadedRequest(irp);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  NTSTATUS status = SendAndWait(top, irp, done, ioStatus);
  if (written) *written = static_cast<uint32_t>(ioStatus.information);
  return status;
}

// The file is freed whatever the close returns.
NTSTATUS Close(FileObject* file) {
  (void)SendOnFile(file, IRP_MJ_CLEANUP, nullptr);
  NTSTATUS status = SendOnFile(file, IRP_MJ_CLOSE, nullptr);
  FreeFile(file);
  return status;
}

size_t OpenFilesOn(DeviceObject* device) {
  // A file names the bottom of the stack it was opened on (the PDO).
  DeviceObject* bottom = GetLowestDevice(device);
  FileRegister& reg = Files();
  HostLock lock(reg.lock);
  // Counted while the lock is held, so files being opened or freed on other threads are either
  // counted whole or not at all.
  return static_cast<size_t>(
      std::count_if(reg.open.begin(), reg.open.end(), [bottom](FileObject* file) { return file->deviceObject == bottom; }));
}

}  // namespace kernel::io
