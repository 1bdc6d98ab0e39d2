// Running the program under strace from a test.
#pragma once

#include <cstdlib>
#include <string>

// The sanitizer run-time options for a child run under a tracer: the leak
// checker of a sanitizer build cannot work under ptrace, and ends such a
// run with a fatal error and exit code 1 of its own, so it is left out
// there (every other option as the test was given it).
inline std::string AsanOptionsUnderTracer() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string(asan && *asan ? asan + std::string(":") : "") + "detect_leaks=0";
}
