// Doubly linked list heads and entries, as drivers keep queues of requests: the entry is embedded
// in the record (an IRP's tail.listEntry), so queueing allocates nothing.
#pragma once
#include <cstddef>

namespace kernel {

struct ListEntry {
  ListEntry* flink = nullptr;
  ListEntry* blink = nullptr;
};

// An initialised head or a removed entry points at itself, so removing it again is harmless.
inline void InitializeListHead(ListEntry* head) { head->flink = head->blink = head; }
inline bool IsListEmpty(const ListEntry* head) { return head->flink == head; }

inline void InsertTailList(ListEntry* head, ListEntry* entry) {
  entry->flink = head;
  entry->blink = head->blink;
  head->blink->flink = entry;
  head->blink = entry;
}

inline void InsertHeadList(ListEntry* head, ListEntry* entry) {
  entry->flink = head->flink;
  entry->blink = head;
  head->flink->blink = entry;
  head->flink = entry;
}

// Unlinks the entry and leaves it pointing at itself.
inline void RemoveEntryList(ListEntry* entry) {
  entry->blink->flink = entry->flink;
  entry->flink->blink = entry->blink;
  InitializeListHead(entry);
}

// The first entry, unlinked; null when the list is empty.
inline ListEntry* RemoveHeadList(ListEntry* head) {
  if (IsListEmpty(head)) return nullptr;
  ListEntry* entry = head->flink;
  RemoveEntryList(entry);
  return entry;
}

// The record that embeds `entry` as its `member`.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

}  // namespace kernel
