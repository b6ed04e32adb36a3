// Pool-backed strings handed to drivers.
#include <cstring>

#include "kernel/io_string.h"

namespace kernel {

NTSTATUS PoolString::Create(std::string_view text, PoolString* out) {
  // Freeing first means a failed allocation leaves the target empty instead of holding its old
  // text, and a reused target gives its previous block back.
  out->Free();
  // The extra byte holds the terminator, so an empty view still gets a one-byte block.
  auto* block = static_cast<char*>(AllocatePool(PoolType::NonPaged, text.size() + 1, kStringTag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  // Skipped for an empty view, whose data pointer may be null.
  if (!text.empty()) std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  out->text_ = block;
  out->length_ = text.size();
  return STATUS_SUCCESS;
}

void PoolString::Free() {
  if (text_) FreePool(std::exchange(text_, nullptr), kStringTag);
  length_ = 0;
}

}  // namespace kernel
