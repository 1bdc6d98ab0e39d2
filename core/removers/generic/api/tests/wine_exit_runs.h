// What programs gave under Wine when the exit runner ran them: their exit
// codes ("name exit 0x..." lines) and their ".rslt" values ("name results
// v0 v1 ..."), by program name.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct TWineRun {
  std::uint32_t ExitCode = 0;
  bool Exited = false;
  std::vector<std::uint32_t> Results;
};

inline std::map<std::string, TWineRun> ReadWineRuns(const std::string& path) {
  std::map<std::string, TWineRun> runs;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, word;
    if (!(words >> name >> word)) continue;
    if (word == "exit") {
      std::string value;
      if (!(words >> value)) continue;
      runs[name].ExitCode = std::uint32_t(std::stoul(value, nullptr, 16));
      runs[name].Exited = true;
    } else if (word == "results") {
      std::uint32_t v = 0;
      while (words >> v) runs[name].Results.push_back(v);
    }
  }
  return runs;
}
