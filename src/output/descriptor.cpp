/*
 * Writes the descriptor through one handle: open, then one call per table row, then finish, which
 * closes it. A null handle passes through the later calls without effect.
 */
#include "output/descriptor.h"

#include "config/registry.h"

FILE* OpenDescriptor(const ModelState& m) {
  FILE* f = std::fopen(m.DescriptorPath.c_str(), "w");
  if (f == nullptr) return nullptr;
  std::fputs("[Descriptor]\n", f);
  return f;
}

void WriteDescriptorRow(const ModelState& m, FILE* f, int row) {
  if (f == nullptr) return;
  const FieldSpec& spec = m.fieldTable[row];
  const int group = m.fields[row].saveGroup;
  // The range test on group must precede its use as an index into saveFlag.
  if (spec.component > 0 || group < 0 || group >= kSaveGroupCount || m.saveFlag[group] == 0) return;

  // The vector components follow their component 0 directly.
  unsigned components = 1;
  // A row of component 0 followed by rows of components 1 and 2 gives 3; the count stops at the
  // next row whose component is below 1, or at the table's end.
  for (int r = row + 1; r < kFieldCount && m.fieldTable[r].component >= 1; ++r) ++components;

  const char* title = spec.description != nullptr && spec.description[0] != '\0' ? spec.description : spec.name;
  if (spec.phaseSuffix >= 0)
    std::fprintf(f, "%s=%s%i %u\n", title, spec.name, (int)spec.phaseSuffix, components);
  else
    std::fprintf(f, "%s=%s %u\n", title, spec.name, components);
}

void FinishDescriptor(const ModelState& m, FILE* f) {
  if (f == nullptr) return;
  // The sections registered after the key Alpha (Coordinates, Parallel, Default).
  const ConfigRegistry& registry = Registry();
  for (int s = registry.descriptorFirstSection; s < registry.sectionCount; ++s)
    std::fprintf(f, "[%s]\n", registry.sections[s].name);
  std::fclose(f);
}
