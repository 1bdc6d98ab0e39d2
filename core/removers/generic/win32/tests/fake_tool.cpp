// A stand-in for the tools the Win32 program starts: it notes every start in
// C:\fake_tool_runs.txt (so a planted copy that ran is seen). Given a Pascal
// source "X.pas" it acts as the Delphi command-line compiler: it writes the
// unit "X.dcu" beside it (5,000 bytes: the source's text and filler) and
// ends with 0; a source holding "FAIL_COMPILE" ends with 2 and writes nothing.
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (FILE* runs = std::fopen("C:\\fake_tool_runs.txt", "ab")) {
    for (int i = 0; i < argc; ++i) std::fprintf(runs, "%s%s", i ? " " : "", argv[i]);
    std::fprintf(runs, "\r\n");
    std::fclose(runs);
  }
  if (argc < 2) return 0;
  std::string source = argv[1];
  if (source.size() < 4 || source.compare(source.size() - 4, 4, ".pas") != 0) return 0;
  FILE* in = std::fopen(source.c_str(), "rb");
  if (!in) return 3;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
  std::fclose(in);
  if (text.find("FAIL_COMPILE") != std::string::npos) return 2;
  text.resize(5000, '.');
  const std::string unit = source.substr(0, source.size() - 4) + ".dcu";
  FILE* out = std::fopen(unit.c_str(), "wb");
  if (!out) return 4;
  const bool whole = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && whole ? 0 : 5;
}
