// The comparison of a probe run under Wine with the same steps in the
// emulated machine: line by line, the lines must agree except at the steps
// listed as deliberate differences, which must differ (a listed step that
// agrees is stale), and at the steps whose Wine answer depends on the Wine
// session rather than on Wine (which helper processes its server happens to
// run), which are not compared. Answers the number of agreeing steps.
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
                                             const std::map<unsigned, const char*>& deliberate,
                                         const std::map<unsigned, const char*>& sessionDependent = {}) {
  EXPECT_EQ(wine.size(), emulated.size());
  unsigned agreeing = 0;
  for (unsigned i = 0; i < wine.size() && i < emulated.size(); ++i) {
    if (sessionDependent.count(i)) continue;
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

// The lines "step answer..." a guest program wrote, keyed by step, in
// order. A line's step is the text before its first space unless
// `stepEnd` says where it ends.
struct TProbeLines {
  std::vector<std::string> Order;
  std::map<std::string, std::string> Answer;
};
using TProbeStepEnd = std::size_t (*)(const std::string& line);
inline std::size_t ProbeStepEnd(const std::string& line) { return line.find(' '); }

inline TProbeLines ParseProbeLines(const std::string& text, TProbeStepEnd stepEnd = ProbeStepEnd) {
  TProbeLines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::size_t end = stepEnd(line);
    const std::string step = line.substr(0, end);
    lines.Order.push_back(step);
    lines.Answer[step] = end == std::string::npos ? "" : line.substr(end + 1);
  }
  return lines;
}

// The lines a probe wrote under Wine and its exit code (the last line,
// "exit N"); false when the probe did not run.
inline bool ReadWineProbeLines(const std::string& path, TProbeLines* lines, std::uint32_t* exitCode,
                               TProbeStepEnd stepEnd = ProbeStepEnd) {
  std::ifstream in(path);
  if (!in) return false;
  std::string text, line;
  while (std::getline(in, line)) {
    if (line.compare(0, 5, "exit ") == 0) {
      *exitCode = std::uint32_t(std::stoul(line.substr(5)));
      *lines = ParseProbeLines(text, stepEnd);
      return true;
    }
    text += line + "\n";
  }
  return false;
}

// A step where the emulated Windows answers otherwise on purpose: its
// answer in the machine, and why.
struct TDeliberateLine {
  const char* Emulated;
  const char* Reason;
  bool Only64 = false;  // a difference in 64-bit guests only
};

// Both runs make the same steps; each answer agrees with Wine's except at
// the listed steps, where the machine gives its listed answer and Wine
// another (a listed step that agrees is stale). Answers the number of
// steps compared with Wine.
inline unsigned ExpectLinesLikeWineExceptListed(const TProbeLines& emulated, const TProbeLines& wine,
                                                const std::map<std::string, TDeliberateLine>& deliberate,
                                                bool is64) {
  EXPECT_EQ(emulated.Order, wine.Order) << "the two runs make the same steps";
  unsigned compared = 0;
  for (const auto& [step, answer] : emulated.Answer) {
    SCOPED_TRACE(step);
    const auto w = wine.Answer.find(step);
    if (w == wine.Answer.end()) {
      ADD_FAILURE() << "no such step under Wine";
      continue;
    }
    const auto d = deliberate.find(step);
    if (d != deliberate.end() && (is64 || !d->second.Only64)) {
      EXPECT_NE(answer, w->second) << "no longer a difference: " << d->second.Reason;
      EXPECT_EQ(answer, d->second.Emulated) << d->second.Reason;
      continue;
    }
    EXPECT_EQ(answer, w->second) << "Wine's answer";
    ++compared;
  }
  return compared;
}
