// The I/O manager as a user of a driver sees it (the display side, the command-line program and
// tests): open a channel by symbolic link, send control requests, write, close. Each call builds
// the request the system would build, sends it to the top of the device's stack and waits for
// it, however the driver completes it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel/irp.h"
#include "kernel/status.h"

namespace kernel::io {

// Opens `path`: the symbolic link of an enabled device interface, optionally followed by more
// name ("\PIPE03"). The file name the driver's create handler sees is "\" + the interface's
// reference string (when it has one) + the rest of the path. Every later request on the file
// carries `mode`. STATUS_OBJECT_NAME_NOT_FOUND for an unknown link; otherwise the create's status.
// Passive level.
NTSTATUS OpenChannel(std::string_view path, ProcessorMode mode, FileObject** file);

// Opens a device directly (the top of its stack) with the given file name.
NTSTATUS OpenDevice(DeviceObject* device, std::string_view fileName, ProcessorMode mode, FileObject** file);

// Sends IRP_MJ_DEVICE_CONTROL with buffers by the code's method and waits for it. `bytesReturned`
// (optional) receives the request's information; with METHOD_BUFFERED that many bytes were copied
// into `output` (only when the status is not an error).
NTSTATUS DeviceControl(FileObject* file, uint32_t ioControlCode, const void* input, uint32_t inputLength,
                       void* output, uint32_t outputLength, uint32_t* bytesReturned = nullptr);

// Sends IRP_MJ_WRITE of `length` bytes: an MDL over the buffer for a direct-I/O device, a system
// buffer for a buffered one, the caller's pointer otherwise. A zero-length write carries neither.
NTSTATUS Write(FileObject* file, const void* buffer, uint32_t length, uint32_t* written = nullptr);

// Sends IRP_MJ_CLEANUP (its status is ignored, as the system ignores it) then IRP_MJ_CLOSE, and
// frees the file object; returns the close status.
NTSTATUS Close(FileObject* file);

// The files on the device stack that `device` belongs to, from the start of their create to the
// end of their close.
size_t OpenFilesOn(DeviceObject* device);

}  // namespace kernel::io

namespace kernel::verifier::rule {
inline constexpr char kFileNeverClosed[] = "file object never closed";
}  // namespace kernel::verifier::rule
