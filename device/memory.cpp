// Sparse device memory.
#include "device/memory.h"

#include <algorithm>
#include <cstring>

namespace device {

// Refuses an out-of-range write up front, so a failed write touches no page; otherwise copies in
// chunks that each stop at a page end. With 64 KiB pages, 10 bytes at 65530 go as 6 bytes to page
// 0 at offset 65530 and 4 bytes to page 1 at offset 0.
bool DeviceMemory::Write(uint64_t address, std::span<const uint8_t> bytes) {
  if (!Contains(address, bytes.size())) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const uint64_t at = address + done;
    const uint64_t page = at / kPageSize;
    const uint64_t offset = at % kPageSize;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPageSize - offset, bytes.size() - done));
    auto& storage = pages_[page];
    // A new page is first filled with what its unwritten bytes read as, so the parts this write
    // does not cover keep reading as they did before the page existed.
    if (!storage) {
      storage = std::make_unique<uint8_t[]>(kPageSize);
      FillUnwritten(page * kPageSize, {storage.get(), kPageSize});
    }
    std::memcpy(storage.get() + offset, bytes.data() + done, n);
    done += n;
  }
  return true;
}

bool DeviceMemory::Read(uint64_t address, std::span<uint8_t> out) const {
  if (!Contains(address, out.size())) return false;
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = address + done;
    const uint64_t page = at / kPageSize;
    const uint64_t offset = at % kPageSize;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPageSize - offset, out.size() - done));
    const auto it = pages_.find(page);
    if (it == pages_.end()) {
      // A page never written reads as unwritten at its real address, which keeps the lost pattern
      // in step with the address.
      FillUnwritten(at, out.subspan(done, n));
    } else {
      std::memcpy(out.data() + done, it->second.get() + offset, n);
    }
    done += n;
  }
  return true;
}

void DeviceMemory::FillUnwritten(uint64_t address, std::span<uint8_t> out) const {
  if (!lost_) {
    std::memset(out.data(), 0, out.size());
    return;
  }
  for (size_t i = 0; i < out.size(); ++i) out[i] = LostByte(address + i);
}

void DeviceMemory::LoseContents() {
  pages_.clear();
  lost_ = true;
}

// An out-of-range read gives an empty vector, not a vector of zeros.
std::vector<uint8_t> DeviceMemory::Read(uint64_t address, size_t length) const {
  std::vector<uint8_t> out(length);
  if (!Read(address, out)) out.clear();
  return out;
}

}  // namespace device
