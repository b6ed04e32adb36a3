// Symbolic names of the status codes in status.h, for trace lines and test messages.
#include "kernel/status.h"

#include <cstdio>

namespace {

struct StatusEntry {
  NTSTATUS status;
  const char* name;
};

#define NV_STATUS(name) {name, #name}
// STATUS_WAIT_0 equals STATUS_SUCCESS and reads as the latter.
constexpr StatusEntry kStatusNames[] = {
    NV_STATUS(STATUS_SUCCESS),
    NV_STATUS(STATUS_WAIT_1),
    NV_STATUS(STATUS_TIMEOUT),
    NV_STATUS(STATUS_PENDING),
    NV_STATUS(STATUS_BUFFER_OVERFLOW),
    NV_STATUS(STATUS_DEVICE_BUSY),
    NV_STATUS(STATUS_NO_MORE_ENTRIES),
    NV_STATUS(STATUS_UNSUCCESSFUL),
    NV_STATUS(STATUS_NOT_IMPLEMENTED),
    NV_STATUS(STATUS_INVALID_HANDLE),
    NV_STATUS(STATUS_INVALID_PARAMETER),
    NV_STATUS(STATUS_NO_SUCH_DEVICE),
    NV_STATUS(STATUS_INVALID_DEVICE_REQUEST),
    NV_STATUS(STATUS_MORE_PROCESSING_REQUIRED),
    NV_STATUS(STATUS_NO_MEMORY),
    NV_STATUS(STATUS_ACCESS_DENIED),
    NV_STATUS(STATUS_BUFFER_TOO_SMALL),
    NV_STATUS(STATUS_OBJECT_NAME_INVALID),
    NV_STATUS(STATUS_OBJECT_NAME_NOT_FOUND),
    NV_STATUS(STATUS_OBJECT_NAME_COLLISION),
    NV_STATUS(STATUS_DELETE_PENDING),
    NV_STATUS(STATUS_INSUFFICIENT_RESOURCES),
    NV_STATUS(STATUS_DEVICE_NOT_CONNECTED),
    NV_STATUS(STATUS_NOT_SUPPORTED),
    NV_STATUS(STATUS_CANCELLED),
    NV_STATUS(STATUS_INVALID_DEVICE_STATE),
    NV_STATUS(STATUS_DEVICE_POWERED_OFF),
    NV_STATUS(STATUS_DEVICE_DOES_NOT_EXIST),
};
#undef NV_STATUS

}  // namespace

const char* StatusName(NTSTATUS status) {
  for (const StatusEntry& entry : kStatusNames) {
    if (entry.status == status) return entry.name;
  }
  // One buffer per thread: the name stays valid until this thread asks for the next unknown one.
  thread_local char unknown[24];
  std::snprintf(unknown, sizeof unknown, "STATUS_0x%08X", static_cast<unsigned>(status));
  return unknown;
}
