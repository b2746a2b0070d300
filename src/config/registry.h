// The configuration registry: the process-wide table of the sections and keys a
// configuration file may contain. Each key points at storage in the model state
// and says how many values of which type one line gives and which hooks run
// around it. The schema fills the registry once at start-up, the parser reads
// it and writes `defined` and `maxCount` back, hooks may rebind keys while the
// file is parsed, and ReleaseRegistry frees it at process exit.
#pragma once

#include <cstdint>
#include <string>

struct ModelState;

enum ConfigValueType : uint8_t {
  kConfigInt = 0,   // "%i" into 32-bit signed integers
  kConfigReal = 1,  // "%lf" into doubles
  kConfigWord = 2,  // "%s" into a character slot of `stride` characters
  kConfigHook = 3,  // the key's parseHook reads the value text
};

// Called before the value text is parsed: nullptr or "" accepts the line, any
// other text is the reason for refusing it.
typedef const char* (*ConfigCheckHook)(ModelState& m);
// Reads the value text of a type-3 key; returns the number of values it took.
typedef int (*ConfigParseHook)(ModelState& m, const char* text);
// Called after a line was accepted and its count stored. Like a check hook it
// returns nullptr or "" to accept, or the reason why the value is refused.
typedef const char* (*ConfigPostHook)(ModelState& m);
// Run once after the whole file was read and every mandatory key was found:
// "" accepts the configuration, otherwise the full message (ending in "\n").
typedef std::string (*ConfigFinalCheck)(ModelState& m);

struct ConfigSection {
  char* name;      // as written between brackets; matched without regard to case
  uint8_t active;  // 1: key lines are parsed; 0: skipped unread
};

struct ConfigKey {
  void* storage;              // first value slot; may be bound later by a hook
  char* name;                 // matched without regard to case
  ConfigValueType type;
  int32_t maxCount;           // most values one line gives; then the count actually read
  int32_t minCount;           // fewest values a line must give
  int32_t stride;             // elements from one value slot to the next
  ConfigCheckHook checkHook;  // or nullptr
  ConfigParseHook parseHook;  // type 3 only, or nullptr
  ConfigPostHook postHook;    // or nullptr
  uint8_t defined;            // 1 once read (registered 1 for optional keys)
  int8_t sectionIndex;        // owning section
};

constexpr int kSectionGrowth = 10;  // section table grows by this many entries
constexpr int kKeyGrowth = 20;      // key table grows by this many entries

struct ConfigRegistry {
  ConfigSection* sections;
  int sectionCount;
  int sectionCapacity;
  ConfigKey* keys;
  int keyCount;
  int keyCapacity;
  int descriptorFirstSection;   // first section listed by the descriptor file
  ConfigFinalCheck finalCheck;  // or nullptr
};

// The process-wide registry (read by the parser and the descriptor writer).
ConfigRegistry& Registry();

// Releases the current contents and leaves both tables empty with capacity 0.
void ResetRegistry();
// Appends a section; returns its index.
int RegisterSection(const char* name, uint8_t active);
// Appends a key; returns its index (its position in registration order).
int RegisterKey(void* storage, const char* name, ConfigValueType type, int32_t maxCount, int32_t minCount,
                int32_t stride, ConfigCheckHook checkHook, ConfigParseHook parseHook, ConfigPostHook postHook,
                uint8_t defined, int8_t sectionIndex);
// Frees every name and both tables (registered to run at process exit).
void ReleaseRegistry();
