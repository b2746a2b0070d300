/*
 * Keeps the section and key tables in one process-wide record that grows as entries are appended.
 * Each registration makes room first, then stores its own heap copy of the name and returns the
 * entry's index, which stays valid when a table moves, unlike a pointer to an entry.
 */
#include "config/registry.h"

#include <cstdlib>
#include <cstring>

#include "model/support.h"

namespace {

ConfigRegistry g_registry = {};

char* CopyName(const char* name) {
  const size_t length = std::strlen(name);
  char* copy = static_cast<char*>(CheckedAlloc(length + 1));
  std::memcpy(copy, name, length + 1);
  return copy;
}

// Makes room for one more entry: when the table is full it is moved to a block
// `growth` entries larger.
template <typename T>
void ReserveOne(T*& table, int count, int& capacity, int growth) {
  if (count < capacity) return;
  // With a growth of 20, the 21st key finds count and capacity both 20 and moves to a 40-entry
  // block.
  const int larger = capacity + growth;
  T* moved = static_cast<T*>(CheckedAlloc(sizeof(T) * (size_t)larger));
  // On first use the table is null, which memcpy must not receive.
  if (count > 0) std::memcpy(moved, table, sizeof(T) * (size_t)count);
  std::free(table);
  table = moved;
  capacity = larger;
}

}  // namespace

ConfigRegistry& Registry() { return g_registry; }

void ReleaseRegistry() {
  ConfigRegistry& r = g_registry;
  if (r.sectionCapacity > 0) {
    // Names go first, since they are reachable only through the table.
    for (int i = 0; i < r.sectionCount; ++i) std::free(r.sections[i].name);
    std::free(r.sections);
  }
  if (r.keyCapacity > 0) {
    for (int i = 0; i < r.keyCount; ++i) std::free(r.keys[i].name);
    std::free(r.keys);
  }
  // Zero capacities make a repeated release free nothing; finalCheck and descriptorFirstSection
  // are cleared too.
  r = ConfigRegistry{};
}

void ResetRegistry() { ReleaseRegistry(); }

int RegisterSection(const char* name, uint8_t active) {
  ConfigRegistry& r = g_registry;
  ReserveOne(r.sections, r.sectionCount, r.sectionCapacity, kSectionGrowth);
  r.sections[r.sectionCount] = ConfigSection{CopyName(name), active};
  return r.sectionCount++;
}

int RegisterKey(void* storage, const char* name, ConfigValueType type, int32_t maxCount, int32_t minCount,
                int32_t stride, ConfigCheckHook checkHook, ConfigParseHook parseHook, ConfigPostHook postHook,
                uint8_t defined, int8_t sectionIndex) {
  ConfigRegistry& r = g_registry;
  ReserveOne(r.keys, r.keyCount, r.keyCapacity, kKeyGrowth);
  r.keys[r.keyCount] = ConfigKey{storage,   CopyName(name), type,     maxCount, minCount,    stride,
                                 checkHook, parseHook,      postHook, defined,  sectionIndex};
  return r.keyCount++;
}
