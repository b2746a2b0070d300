#include "config/schema.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chemistry/reactions.h"
#include "config/registry.h"
#include "model/support.h"
#include "flow/field_table.h"

namespace {

constexpr uint8_t kMandatory = 0;  // `defined` at registration: the file must give the key
constexpr uint8_t kOptional = 1;   // the default in the storage stands in

// Sections registered before any key, in this order.
enum SchemaSection { kArea = 0, kSubstances, kEquations, kAccuracy, kSave, kParameters };

const ConfigKey& KeyAt(int position) { return Registry().keys[position]; }

// --- check hooks (before the value text is read)

const char* CheckNXDefined(ModelState&) { return KeyAt(kKeyNX).defined ? nullptr : "NX not defined"; }
const char* CheckNYDefined(ModelState&) { return KeyAt(kKeyNY).defined ? nullptr : "NX not defined"; }
const char* CheckNZDefined(ModelState&) { return KeyAt(kKeyNZ).defined ? nullptr : "NX not defined"; }

const char* CheckNReactDefined(ModelState&) {
  return KeyAt(kKeyNReact).defined ? nullptr : "NReact not defined";
}

// The reaction table is sized by the first NReact line; a second one would
// have to rebind keys whose values were already read.
const char* CheckNReactOnce(ModelState&) { return KeyAt(kKeyNReact).defined ? "NReact already defined" : nullptr; }

// The reactions already parsed refer to substances by index among the first
// NSubst names.
const char* CheckNSubstUnchanged(ModelState& m) {
  return m.reactions != nullptr ? "NSubst cannot change after a non-zero NReact" : nullptr;
}

// A Reaction line fills the next reaction record; there are NReact of them.
const char* CheckReactionLine(ModelState& m) {
  if (!KeyAt(kKeyNReact).defined) return "NReact not defined";
  if (m.NReact > 0 && m.reactionCounter >= m.NReact) return "more Reaction lines than NReact";
  return nullptr;
}

// --- post hooks (after a line was accepted)

const char* PostTimeN(ModelState& m) {
  return (m.TimeN < 0 || m.TimeN > kScheduleSlots) ? "TimeN must lie between 0 and 50" : nullptr;
}

const char* PostNSubst(ModelState& m) {
  return (m.NSubst < 0 || m.NSubst > kMaxSubst) ? "NSubst must lie between 0 and 40" : nullptr;
}

// Reaction set-up: storage for NReact reactions, then EA, A and Tn take
// exactly NReact values and every Reaction line exactly one reaction.
const char* PostNReact(ModelState& m) {
  if (m.NReact < 0) return "NReact must not be negative";
  if (m.NReact == 0) return nullptr;
  if (!KeyAt(kKeyNSubst).defined || m.NSubst == 0) {
    LogLine("NSubst>0 must be defined before NReact>0\n");
    ReportError("", 0, "NSubst>0 must be defined before NReact>0 (the Substances section comes first)");
    CloseRunLog();
    Terminate(3);
  }
  AllocateReactionStorage(m);
  ConfigKey* keys = Registry().keys;
  double* arrays[3] = {m.EA, m.A, m.Tn};
  for (int i = 0; i < 3; ++i) {
    keys[kKeyEA + i].storage = arrays[i];
    keys[kKeyEA + i].maxCount = m.NReact;
    keys[kKeyEA + i].minCount = m.NReact;
  }
  keys[kKeyReaction].maxCount = 1;
  keys[kKeyReaction].minCount = 1;
  return nullptr;
}

// Steps, the time step and the density divide or scale every equation: a
// value of 0 or below (0 for the density) cannot make a run. Non-finite
// values are refused by the parser for every real key.
template <auto value>  // a pointer to a double member of the record (or of one of its parts)
const char* PostPositive(ModelState& m) {
  return m.*value > 0.0 ? nullptr : "the value must be greater than 0";
}

template <auto value>
const char* PostNonZero(ModelState& m) {
  return m.*value != 0.0 ? nullptr : "the value must not be 0";
}

// An explicit step list: every value written must be a step greater than 0
// (a list shorter than the axis still falls back to the stretched steps).
template <int position>
const char* PostPositiveList(ModelState&) {
  const ConfigKey& key = KeyAt(position);
  const double* list = static_cast<const double*>(key.storage);
  for (int i = 0; i < key.maxCount; ++i)
    if (!(list[i] > 0.0)) return "every step of the list must be greater than 0";
  return nullptr;
}

// --- parse hook of Reaction

int ParseReactionLine(ModelState& m, const char* text) {
  if (m.NReact == 0) return 1;  // chemistry off: the line is accepted unread
  const int index = m.reactionCounter++;
  return ParseReaction(m, index, text) != 0 ? 1 : 0;
}

// --- checks once the whole file was read

std::string FinalCheck(ModelState& m) {
  char text[160];
  if (m.NReact > 0 && m.reactionCounter < m.NReact) {
    std::snprintf(text, sizeof text, "NReact is %i but only %i 'Reaction' lines were given\n", m.NReact,
                  m.reactionCounter);
    return text;
  }
  if (m.CheckTau != 0 && m.Period < 1) return "Period must be at least 1 when CheckTau is set\n";
  return "";
}

// --- registration helpers

void Key(void* storage, const char* name, ConfigValueType type, int maxCount, int minCount, uint8_t defined,
         int section, ConfigCheckHook check = nullptr, ConfigPostHook post = nullptr, int stride = 1,
         ConfigParseHook parse = nullptr) {
  RegisterKey(storage, name, type, maxCount, minCount, stride, check, parse, post, defined, (int8_t)section);
}

void IntKey(int* storage, const char* name, int maxCount, int minCount, uint8_t defined, int section,
            ConfigCheckHook check = nullptr, ConfigPostHook post = nullptr) {
  Key(storage, name, kConfigInt, maxCount, minCount, defined, section, check, post);
}

void RealKey(double* storage, const char* name, int maxCount, int minCount, uint8_t defined, int section,
             ConfigCheckHook check = nullptr, ConfigPostHook post = nullptr) {
  Key(storage, name, kConfigReal, maxCount, minCount, defined, section, check, post);
}

// One optional Save key per SaveGroup, walking the FieldTable: a row opens a
// new group when it is a scalar, follows a scalar, or starts a new vector.
void RegisterSaveKeys(ModelState& m) {
  if (m.fieldTable[0].name == nullptr) InitFieldTable(m);
  int previous = -1;
  int group = -1;
  for (int row = 0; row < kFieldCount; ++row) {
    const FieldSpec& spec = m.fieldTable[row];
    if (spec.component < 0 || previous < 0 || previous > spec.component) group = std::min(group + 1, kSaveGroupCount - 1);
    m.fields[row].saveGroup = group;
    if (spec.component <= 0) {
      m.saveFlag[group] = 1;
      char name[64];
      if (spec.phaseSuffix >= 0)
        std::snprintf(name, sizeof name, "Save%s%i", spec.name, spec.phaseSuffix);
      else
        std::snprintf(name, sizeof name, "Save%s", spec.name);
      IntKey(&m.saveFlag[group], name, 1, 1, kOptional, kSave);
    }
    previous = spec.component;
  }
}

}  // namespace

void RegisterSchema(ModelState& m) {
  static bool releaseRegistered = false;
  if (!releaseRegistered) {
    std::atexit(ReleaseRegistry);
    releaseRegistered = true;
  }
  ResetRegistry();
  for (const char* name : {"Area", "Substances", "Equations", "Accuracy", "Save", "Parameters"})
    RegisterSection(name, 1);

  IntKey(&m.NX, "NX", 1, 1, kMandatory, kArea);
  IntKey(&m.NY, "NY", 1, 1, kMandatory, kArea);
  IntKey(&m.NZ, "NZ", 1, 1, kMandatory, kArea);
  RealKey(&m.HXmin, "HXmin", 1, 1, kMandatory, kArea, nullptr, PostPositive<&ModelState::HXmin>);
  RealKey(&m.HXmax, "HXmax", 1, 1, kMandatory, kArea, nullptr, PostPositive<&ModelState::HXmax>);
  RealKey(&m.HYmin, "HYmin", 1, 1, kMandatory, kArea, nullptr, PostPositive<&ModelState::HYmin>);
  RealKey(&m.HYmax, "HYmax", 1, 1, kMandatory, kArea, nullptr, PostPositive<&ModelState::HYmax>);
  RealKey(&m.HZmin, "HZmin", 1, 1, kMandatory, kArea, nullptr, PostPositive<&ModelState::HZmin>);
  RealKey(&m.HZmax, "HZmax", 1, 1, kMandatory, kArea, nullptr, PostPositive<&ModelState::HZmax>);
  RealKey(&m.TAU, "TAU", 1, 1, kMandatory, kArea, nullptr, PostPositive<&ModelState::TAU>);
  RealKey(&m.FastTAU, "FastTAU", 1, 1, kOptional, kArea);
  IntKey(&m.TimeN, "TimeN", 1, 1, kOptional, kArea, nullptr, PostTimeN);
  RealKey(m.TimeIters, "TimeIters", kScheduleSlots, 0, kOptional, kArea);
  RealKey(m.TimeTAUk, "TimeTAUk", kScheduleSlots, 0, kOptional, kArea);
  IntKey(m.TimeStopBase, "TimeStopBase", kScheduleSlots, 0, kOptional, kArea);
  RealKey(m.HX, "HX", kMaxAxisNodes, 0, kOptional, kArea, CheckNXDefined,
          PostPositiveList<kKeyHX>);
  RealKey(m.HY, "HY", kMaxAxisNodes, 0, kOptional, kArea, CheckNYDefined,
          PostPositiveList<kKeyHY>);
  RealKey(m.HZ, "HZ", kMaxAxisNodes, 0, kOptional, kArea, CheckNZDefined,
          PostPositiveList<kKeyHZ>);
  IntKey(&m.SaveAllHistory, "SaveAllHistory", 1, 1, kOptional, kArea);

  IntKey(&m.NSubst, "NSubst", 1, 1, kMandatory, kSubstances, CheckNSubstUnchanged, PostNSubst);
  Key(m.Names, "Names", kConfigWord, kMaxSubst, 0, kMandatory, kSubstances, nullptr, nullptr, kNameSlot);
  RealKey(m.Uw, "Uw", kMaxSubst, 0, kMandatory, kSubstances);
  RealKey(m.ZeroC, "ZeroC", kMaxSubst, 0, kMandatory, kSubstances);

  IntKey(&m.NReact, "NReact", 1, 1, kMandatory, kEquations, CheckNReactOnce, PostNReact);
  RealKey(nullptr, "EA", 0, 0, kMandatory, kEquations, CheckNReactDefined);
  RealKey(nullptr, "A", 0, 0, kMandatory, kEquations, CheckNReactDefined);
  RealKey(nullptr, "Tn", 0, 0, kMandatory, kEquations, CheckNReactDefined);
  Key(nullptr, "Reaction", kConfigHook, 0, 0, kMandatory, kEquations, CheckReactionLine, nullptr, 0,
      ParseReactionLine);
  IntKey(&m.UseGear, "UseGear", 1, 1, kMandatory, kEquations);

  IntKey(&m.CheckTau, "CheckTau", 1, 1, kMandatory, kAccuracy);
  IntKey(&m.DecreaseOnly, "DecreaseOnly", 1, 1, kMandatory, kAccuracy);
  IntKey(&m.Period, "Period", 1, 1, kMandatory, kAccuracy);
  RealKey(&m.Eps, "Eps", 1, 1, kMandatory, kAccuracy);
  RealKey(&m.EpsP, "EpsP", 1, 1, kMandatory, kAccuracy);

  RegisterSaveKeys(m);
  IntKey(m.SaveDn, "SaveDn", kMaxSubst, 0, kMandatory, kSave);

  RealKey(&m.Alpha, "Alpha", 1, 1, kMandatory, kParameters);
  Registry().descriptorFirstSection = Registry().sectionCount;
  RealKey(&m.ZeroT, "ZeroT", 1, 1, kMandatory, kParameters);
  RealKey(&m.T0, "T0", 1, 1, kMandatory, kParameters);
  RealKey(&m.D, "D", 1, 1, kMandatory, kParameters);
  RealKey(&m.BT, "BT", 1, 1, kMandatory, kParameters);
  RealKey(&m.RO, "RO", 1, 1, kMandatory, kParameters, nullptr, PostNonZero<&ModelState::RO>);
  m.ringSlots = 1;  // the pressure solver keeps one saved value

  const int coordinates = RegisterSection("Coordinates", 1);
  Key(m.Date, "Date", kConfigWord, 1, 1, kMandatory, coordinates, nullptr, nullptr, kDateSlot);
  RealKey(&m.GMTHour, "GMTHour", 1, 1, kMandatory, coordinates);
  RealKey(&m.Altitude, "Altitude", 1, 1, kMandatory, coordinates);
  RealKey(&m.Longitude, "Longitude", 1, 1, kMandatory, coordinates);
  RealKey(&m.Angle, "Angle", 1, 1, kMandatory, coordinates);

  const int parallel = RegisterSection("Parallel", 1);
  IntKey(&m.UseSHMEM, "UseSHMEM", 1, 1, kMandatory, parallel);
  IntKey(&m.MinGap, "MinGap", 1, 1, kOptional, parallel);
  IntKey(m.Division, "Division", kDivisionSlots, 1, kOptional, parallel);

  const int defaults = RegisterSection("Default", 1);
  RealKey(&m.DefaultT, "DefaultT", 1, 1, kOptional, defaults);

  Registry().finalCheck = FinalCheck;
}

void PostLoadHook(ModelState& m) {
  // The sizes are not checked yet (start-up refuses them after the load), so
  // every product is formed without overflow: a cell count that does not fit
  // is stored as 0.
  long long cells = 0;
  if (__builtin_mul_overflow((long long)m.NX, (long long)m.NY, &cells) ||
      __builtin_mul_overflow(cells, (long long)m.NZ, &cells) || cells < 0 || cells > kMaxCellCount)
    cells = 0;
  m.N = cells;
  m.fieldBytes = (size_t)m.N * 4;
  m.maxAxis = std::max(m.NX, std::max(m.NY, m.NZ));
  m.lineBufferBytes = (size_t)LineSliceDoubles(m.maxAxis) * (size_t)m.ProcessorCount * 8;
}
