// NT status codes used by the driver and its kernel layer, and the success test. A negative
// status is a failure; callers test the sign with NT_SUCCESS.
#pragma once
#include <cstdint>

using NTSTATUS = int32_t;

constexpr NTSTATUS NtStatus(uint32_t value) { return static_cast<NTSTATUS>(value); }

constexpr NTSTATUS STATUS_SUCCESS = NtStatus(0x00000000);
constexpr NTSTATUS STATUS_WAIT_0 = NtStatus(0x00000000);
constexpr NTSTATUS STATUS_WAIT_1 = NtStatus(0x00000001);
constexpr NTSTATUS STATUS_TIMEOUT = NtStatus(0x00000102);
constexpr NTSTATUS STATUS_PENDING = NtStatus(0x00000103);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NtStatus(0x80000005);
constexpr NTSTATUS STATUS_DEVICE_BUSY = NtStatus(0x80000011);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = NtStatus(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NtStatus(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatus(0xC0000010);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = NtStatus(0xC0000016);
constexpr NTSTATUS STATUS_NO_MEMORY = NtStatus(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NtStatus(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatus(0xC0000035);
constexpr NTSTATUS STATUS_DELETE_PENDING = NtStatus(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = NtStatus(0xC000009D);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatus(0xC00000BB);
constexpr NTSTATUS STATUS_CANCELLED = NtStatus(0xC0000120);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = NtStatus(0xC0000184);
constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = NtStatus(0xC00000C0);
constexpr NTSTATUS STATUS_DEVICE_POWERED_OFF = NtStatus(0xC000028F);

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// The symbolic name of a status for trace lines and test messages ("STATUS_TIMEOUT"), or
// "STATUS_0x........" for one this layer does not know.
const char* StatusName(NTSTATUS status);
