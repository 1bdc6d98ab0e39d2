// Running a program from a test as a child process, its output collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

struct TChildRun {
  std::string Output;  // standard output and error, interleaved
  int ExitCode = -1;   // -1 where it did not exit by itself
  bool Killed = false; // ended by SIGKILL
};

// Runs argv (argv[0] a path) with no input and both its output streams in
// one temporary file; `prepare` runs in the child just before the program
// starts (to change its environment).
inline TChildRun RunCollected(const std::vector<std::string>& argv, const std::function<void()>& prepare = {}) {
  TChildRun result;
  char name[] = "/tmp/purgix-child-out-XXXXXX";
  const int out = mkstemp(name);
  if (out < 0) return result;
  unlink(name);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (prepare) prepare();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (pid > 0 && WIFSIGNALED(status)) result.Killed = WTERMSIG(status) == SIGKILL;
  if (pid > 0 && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  lseek(out, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) result.Output.append(buf, static_cast<size_t>(n));
  close(out);
  return result;
}
