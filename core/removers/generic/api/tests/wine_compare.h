// The comparison of a probe run under Wine with the same steps in the
// emulated machine: line by line, the lines must agree except at the steps
// listed as deliberate differences, which must differ (a listed step that
// agrees is stale). Answers the number of agreeing steps.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

inline unsigned ExpectSameAsWineExceptListed(const std::vector<std::string>& wine,
                                             const std::vector<std::string>& emulated,
                                             const std::map<unsigned, const char*>& deliberate) {
  EXPECT_EQ(wine.size(), emulated.size());
  unsigned agreeing = 0;
  for (unsigned i = 0; i < wine.size() && i < emulated.size(); ++i) {
    auto d = deliberate.find(i);
    if (d != deliberate.end()) {
      EXPECT_NE(wine[i], emulated[i]) << "listed as a difference but agrees: " << d->second;
      continue;
    }
    EXPECT_EQ(emulated[i], wine[i]) << "step " << i;
    agreeing += emulated[i] == wine[i];
  }
  return agreeing;
}

// A record's fields as lines "name: value" (decimal), for the comparison.
inline std::vector<std::string> NamedLines(const std::vector<std::uint32_t>& record,
                                           const char* const* names) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < record.size(); ++i) out.push_back(std::string(names[i]) + ": " + std::to_string(record[i]));
  return out;
}

// The record a probe program wrote under Wine (its first line, eight-digit
// hexadecimal fields) and the exit code on the line after ("exit N");
// false when the probe did not run or wrote another number of fields.
inline bool ReadWineProbeRecord(const std::string& path, std::size_t fields,
                                std::vector<std::uint32_t>* record, std::uint32_t* exitCode) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream words(line);
  std::string word;
  while (words >> word) record->push_back(std::uint32_t(std::stoul(word, nullptr, 16)));
  std::string tag;
  in >> tag >> *exitCode;
  return tag == "exit" && record->size() == fields;
}
