// Pool memory with tags and the verifier's accounting of it: every block is known by address,
// tag, size and type; freed blocks wait a while in a quarantine (filled and, under
// AddressSanitizer, poisoned) so that a second free of the same pointer is recognised.
#include "kernel/pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/host_lock.h"
#include "kernel/irql.h"
#include "kernel/kernel_internal.h"
#include "kernel/machine.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, while GCC defines __SANITIZE_ADDRESS__, so
// either compiler turns on the poisoning below.
#define NV_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NV_ASAN 1
#endif
#if defined(NV_ASAN)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer a quarantined block is poisoned, so a read or write through a stale
// pointer is reported at the access itself, not only at a second free.
#define NV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define NV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without the sanitizer the macros do nothing; the void casts keep the arguments used so they
// raise no unused-variable warnings.
#define NV_POISON(p, n) ((void)(p), (void)(n))
#define NV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kernel {

namespace {

constexpr unsigned char kFreshFill = 0xCD;  // an allocated block not asked to be zeroed
constexpr unsigned char kFreedFill = 0xDD;  // a freed block in quarantine
// The size check comes after the allocation is counted, so an oversized request still advances the
// count that FailNthAllocation aims at.
constexpr size_t kMaxBlock = size_t(1) << 30;  // larger requests fail, as an exhausted pool
// The number of freed blocks remembered at once; the oldest entry leaves when a free pushes the
// queue past this.
constexpr size_t kQuarantineBlocks = 4096;
// A larger block still gets a quarantine entry with held false, so a double free of it is caught
// until malloc hands the address out again.
constexpr size_t kQuarantineBlockLimit = 64 * 1024;  // larger blocks go back to the host at once

struct BlockInfo {
  PoolTag tag;
  size_t bytes;
  PoolType type;
};

struct Freed {
  void* block;
  PoolTag tag;
  size_t bytes;
  bool held;  // the memory is still ours (so its address cannot come back from malloc)
};

// blocks holds every live block; quarantine keeps recent frees in order for eviction, and
// quarantined maps their addresses to the tag of the free for lookup, so an address sits in at
// most one of blocks and quarantined.
struct PoolState {
  HostMutex lock;
  std::unordered_map<void*, BlockInfo> blocks GUARDED_BY(lock);
  std::deque<Freed> quarantine GUARDED_BY(lock);
  std::unordered_map<void*, PoolTag> quarantined GUARDED_BY(lock);
  std::vector<void*> abandoned GUARDED_BY(lock);  // leaked blocks of past machines, kept reachable
  // Counts every call, including those failed by injection or by size, and only ResetPool sets it
  // back.
  uint64_t allocations GUARDED_BY(lock) = 0;       // attempted since boot
  uint64_t failAt GUARDED_BY(lock) = 0;            // 0: none
  std::unordered_set<uint32_t> failTags GUARDED_BY(lock);
};

PoolState& State() {
  static PoolState& state = *new PoolState;  // never destroyed: threads may outlive main
  return state;
}

// Reads the low byte first, matching PoolTag's constructor, so PoolTag("PosU") prints as PosU;
// unprintable bytes show as '.'.
std::string TagText(PoolTag tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(tag.value >> (8 * i));
    text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  }
  return text;
}

// An entry whose block went back to the host at free time has nothing left to release, and the
// default-built Freed that FreePool passes when nothing was evicted also has held false.
// Unpoisoning comes first so the allocator may touch the memory.
void ReleaseQuarantined(const Freed& freed) {
  if (!freed.held) return;
  NV_UNPOISON(freed.block, freed.bytes);
  std::free(freed.block);
}

}  // namespace

void* AllocatePool(PoolType type, size_t bytes, PoolTag tag, PoolFlags flags) {
  // Checked before any fault injection, so a paged request at dispatch level breaches even when it
  // would have been failed anyway.
  if (type == PoolType::Paged && CurrentIrql() >= Irql::Dispatch) {
    verifier::Breachf(verifier::rule::kPagedAtDispatch, "AllocatePool(Paged, %zu, '%s') at dispatch level", bytes,
                      TagText(tag).c_str());
  }
  PoolState& pool = State();
  {
    HostLock lock(pool.lock);
    // failAt is one-shot and is cleared when hit, whereas a tag in failTags fails every later
    // allocation with it until the faults are cleared.
    uint64_t n = ++pool.allocations;
    if (n == pool.failAt) {
      pool.failAt = 0;
      return nullptr;
    }
    if (pool.failTags.count(tag.value)) return nullptr;
  }
  if (bytes > kMaxBlock) return nullptr;
  // A zero-byte request still gets a distinct one-byte block so that it can be tracked and freed;
  // the memset then writes nothing.
  void* block = std::malloc(bytes ? bytes : 1);
  if (!block) return nullptr;
  std::memset(block, flags == PoolFlags::Zeroed ? 0 : kFreshFill, bytes);
  HostLock lock(pool.lock);
  pool.quarantined.erase(block);  // a large freed block's address may come back from malloc
  pool.blocks[block] = BlockInfo{tag, bytes, type};
  return block;
}

void FreePool(void* block, PoolTag tag) {
  PoolState& pool = State();
  Freed evicted{};
  {
    HostLock lock(pool.lock);
    auto it = pool.blocks.find(block);
    if (it == pool.blocks.end()) {
      // The pointer is not live: a quarantine entry means it was freed before, reported with the
      // tag of that free; otherwise it never came from this pool.
      auto freed = pool.quarantined.find(block);
      if (freed != pool.quarantined.end()) {
        verifier::Breachf(verifier::rule::kDoubleFree, "block %p tagged '%s' freed again (with '%s')", block,
                          TagText(freed->second).c_str(), TagText(tag).c_str());
      }
      verifier::Breachf(verifier::rule::kUnknownBlock, "FreePool(%p, '%s'): no such block", block, TagText(tag).c_str());
    }
    BlockInfo info = it->second;
    // The tag passed must equal the allocation's tag byte for byte.
    if (info.tag != tag) {
      verifier::Breachf(verifier::rule::kTagMismatch, "block %p allocated with '%s' freed with '%s'", block,
                        TagText(info.tag).c_str(), TagText(tag).c_str());
    }
    if (info.type == PoolType::Paged && CurrentIrql() >= Irql::Dispatch) {
      verifier::Breachf(verifier::rule::kPagedAtDispatch, "FreePool of paged block %p ('%s') at dispatch level", block,
                        TagText(tag).c_str());
    }
    pool.blocks.erase(it);
    // Only small blocks stay owned and filled with the freed pattern; bigger ones go back to the
    // host at once but are still noted in the quarantine.
    bool hold = info.bytes <= kQuarantineBlockLimit;
    if (hold) {
      std::memset(block, kFreedFill, info.bytes);
      NV_POISON(block, info.bytes);
    } else {
      std::free(block);
    }
    pool.quarantine.push_back(Freed{block, tag, info.bytes, hold});
    pool.quarantined[block] = tag;
    // Example: with 4096 entries queued, the 4097th free evicts the oldest one.
    if (pool.quarantine.size() > kQuarantineBlocks) {
      evicted = pool.quarantine.front();
      pool.quarantine.pop_front();
      auto q = pool.quarantined.find(evicted.block);
      // The map entry may belong to a later free of the same address with another tag; in that
      // case it is left in place.
      if (q != pool.quarantined.end() && q->second == evicted.tag) pool.quarantined.erase(q);
    }
  }
  // The evicted block is released only after the lock has been dropped.
  ReleaseQuarantined(evicted);
}

namespace internal {

void ResetPool() {
  PoolState& pool = State();
  HostLock lock(pool.lock);
  // Only the counter and the injected faults start over; live blocks and the quarantine carry
  // across.
  pool.allocations = 0;
  pool.failAt = 0;
  pool.failTags.clear();
}

std::string PoolLeakReport() {
  PoolState& pool = State();
  HostLock lock(pool.lock);
  struct Sum {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
  };
  std::map<std::string, Sum> byTag;
  // Every block still live is moved to abandoned and blocks is emptied, so the next machine's
  // accounting starts at zero. Example: two 'PosU' blocks of 16 and 32 bytes yield "leak: 2 blocks
  // tagged 'PosU' (48 bytes)"; lines come sorted by tag text, and the report is empty when nothing
  // leaked.
  for (const auto& [block, info] : pool.blocks) {
    Sum& sum = byTag[TagText(info.tag)];
    ++sum.blocks;
    sum.bytes += info.bytes;
    pool.abandoned.push_back(block);
  }
  pool.blocks.clear();
  std::string report;
  for (const auto& [tag, sum] : byTag) {
    char line[128];
    std::snprintf(line, sizeof line, "leak: %llu %s tagged '%s' (%llu bytes)\n",
                  static_cast<unsigned long long>(sum.blocks), sum.blocks == 1 ? "block" : "blocks", tag.c_str(),
                  static_cast<unsigned long long>(sum.bytes));
    report += line;
  }
  return report;
}

}  // namespace internal

namespace verifier {

uint64_t OutstandingBlocks(PoolTag tag) {
  PoolState& pool = State();
  HostLock lock(pool.lock);
  uint64_t count = 0;
  // A linear scan over all live blocks.
  for (const auto& [block, info] : pool.blocks) count += info.tag == tag;
  return count;
}

uint64_t OutstandingBlocks() {
  PoolState& pool = State();
  HostLock lock(pool.lock);
  return pool.blocks.size();
}

std::map<std::string, uint64_t> OutstandingBlocksByTag() {
  PoolState& pool = State();
  HostLock lock(pool.lock);
  std::map<std::string, uint64_t> byTag;
  for (const auto& [block, info] : pool.blocks) ++byTag[TagText(info.tag)];
  return byTag;
}

void FailNthAllocation(uint64_t n) {
  PoolState& pool = State();
  HostLock lock(pool.lock);
  // n counts from the current total: with 10 allocations so far, n = 3 makes the 13th attempt, the
  // third from now, return null; n = 0 cancels.
  pool.failAt = n ? pool.allocations + n : 0;
}

void FailAllocationsWithTag(PoolTag tag) {
  PoolState& pool = State();
  HostLock lock(pool.lock);
  pool.failTags.insert(tag.value);
}

void ClearAllocationFaults() {
  PoolState& pool = State();
  HostLock lock(pool.lock);
  pool.failAt = 0;
  pool.failTags.clear();
}

uint64_t AllocationCount() {
  PoolState& pool = State();
  HostLock lock(pool.lock);
  return pool.allocations;
}

}  // namespace verifier

}  // namespace kernel
