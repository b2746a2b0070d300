// Descriptor file: the lines of the saved field groups and the listed sections.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "config/registry.h"
#include "flow/field_table.h"
#include "output/descriptor.h"
#include "test_support.h"

namespace {

// Drives the descriptor writer directly and compares the resulting file byte for byte with
// expected cp1251 text. The fixture builds the field table and section registry, then a test opens
// the file, passes the rows in order and finishes it, or stops partway to see what is already on
// disk. Rows are tied to output lines through the group numbers here: rows 5, 6 and 7 share group
// 5, so they yield the single line "v 3", while the other rows have a group each. Save flags are
// indexed by these groups, not by rows.
constexpr int kRowGroups[kFieldCount] = {0, 1, 2, 3, 4, 5, 5, 5};

// UTF-8 text as cp1251 bytes, the encoding the descriptions are stored in.
std::string ToCp1251(const std::string& utf8) {
  iconv_t cd = iconv_open("CP1251", "UTF-8");
  // The marker text cannot equal a real descriptor, so an absent converter shows up as a readable
  // mismatch in the comparison.
  if (cd == (iconv_t)-1) return "<no cp1251 converter>";
  // A cp1251 character takes one byte and a UTF-8 character at least one, so the input length is
  // enough room for the output.
  std::string in = utf8, out(utf8.size(), '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t inLeft = in.size(), outLeft = out.size();
  iconv(cd, &src, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  // iconv lowers outLeft by the bytes it writes, so the difference is the converted length;
  // without the cut the padding zeros would stay in the string.
  out.resize(out.size() - outLeft);
  return out;
}

// The built-in field table with every group saved, and the registry holding
// sections as the schema registers them: six before the key Alpha, three after.
struct Descriptor {
  TempDir dir;
  ModelState m;
  Descriptor() {
    InitFieldTable(m);
    // Must follow InitFieldTable, so that these group numbers are the ones the writer sees.
    for (int r = 0; r < kFieldCount; ++r) m.fields[r].saveGroup = kRowGroups[r];
    for (int& flag : m.saveFlag) flag = 1;
    m.DescriptorPath = dir.File("exp.dsc");
    ResetRegistry();
    for (const char* s : {"Area", "Substances", "Equations", "Accuracy", "Save", "Parameters"}) RegisterSection(s, 1);
    // Taken between the two registration loops, when six sections are counted: index 6 is
    // Coordinates, the first section the descriptor lists.
    Registry().descriptorFirstSection = Registry().sectionCount;
    for (const char* s : {"Coordinates", "Parallel", "Default"}) RegisterSection(s, 1);
  }
  // The start-up walk: open, one call per row, finish.
  std::string Write() {
    FILE* f = OpenDescriptor(m);
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function returning a string.
    EXPECT_NE(f, nullptr);
    for (int r = 0; r < kFieldCount; ++r) WriteDescriptorRow(m, f, r);
    FinishDescriptor(m, f);
    return ReadFile(m.DescriptorPath);
  }
};

const char kSections[] = "[Coordinates]\n[Parallel]\n[Default]\n";

TEST(DescriptorFile, ListsEverySavedGroupWithItsComponents) {
  Descriptor d;
  EXPECT_EQ(d.Write(), ToCp1251("[Descriptor]\n"
                                "Скорость диссипации=e 1\n"
                                "Энергия пульсаций=k 1\n"
                                "Турбулентная вязкость=nu 1\n"
                                "Давление=p 1\n"
                                "Температура (градусы Цельсия)=t 1\n"
                                "Скорость=v 3\n"
                                "[Coordinates]\n"
                                "[Parallel]\n"
                                "[Default]\n"));
}

TEST(DescriptorFile, GroupsNotSavedAreLeftOut) {
  Descriptor d;
  d.m.saveFlag[3] = 0;  // Savep
  // Clearing one flag drops all three velocity rows, because they share group 5.
  d.m.saveFlag[5] = 0;  // Savev
  EXPECT_EQ(d.Write(), ToCp1251("[Descriptor]\n"
                                "Скорость диссипации=e 1\n"
                                "Энергия пульсаций=k 1\n"
                                "Турбулентная вязкость=nu 1\n"
                                "Температура (градусы Цельсия)=t 1\n") +
                           kSections);
}

TEST(DescriptorFile, EmptyDescriptionGivesTheNameAndSuffixFollowsTheName) {
  Descriptor d;
  for (int r = 0; r < kFieldCount; ++r) {
    d.m.fieldTable[r].description = "";
    d.m.fieldTable[r].phaseSuffix = 2;
  }
  EXPECT_EQ(d.Write(), std::string("[Descriptor]\ne=e2 1\nk=k2 1\nnu=nu2 1\np=p2 1\nt=t2 1\nv=v2 3\n") + kSections);
}

TEST(DescriptorFile, StartUpThatEndsEarlyLeavesTheLinesWrittenSoFar) {
  Descriptor d;
  FILE* f = OpenDescriptor(d.m);
  ASSERT_NE(f, nullptr);
  WriteDescriptorRow(d.m, f, 0);
  WriteDescriptorRow(d.m, f, 1);
  // The stream is still open, so the buffered lines have to be pushed out before the file is read
  // by name. No section lines are expected, as FinishDescriptor is not called.
  std::fflush(f);
  EXPECT_EQ(ReadFile(d.m.DescriptorPath), ToCp1251("[Descriptor]\nСкорость диссипации=e 1\nЭнергия пульсаций=k 1\n"));
  std::fclose(f);
}

TEST(DescriptorFile, UncreatableFileIsSkipped) {
  Descriptor d;
  // The directory "missing" is not created, so the open fails. The null stream is then handed to
  // both later calls, which have to accept it.
  d.m.DescriptorPath = d.dir.File("missing/exp.dsc");
  FILE* f = OpenDescriptor(d.m);
  EXPECT_EQ(f, nullptr);
  for (int r = 0; r < kFieldCount; ++r) WriteDescriptorRow(d.m, f, r);
  FinishDescriptor(d.m, f);
  EXPECT_FALSE(FileExists(d.m.DescriptorPath));
}

}  // namespace
