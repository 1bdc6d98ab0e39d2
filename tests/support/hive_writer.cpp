#include "hive_writer.h"

#include "temp_drive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace hive_writer {
namespace {

constexpr size_t kBaseBlockSize = 0x1000;
constexpr size_t kBinSize = 0x1000;
constexpr size_t kBinHeaderSize = 0x20;
constexpr uint32_t kNoCell = 0xFFFFFFFFu;
// 2020-01-01 00:00:00 UTC as a FILETIME: a fixed time keeps the bytes stable.
constexpr uint64_t kTimestamp = 132223104000000000ull;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutBytes(std::vector<uint8_t>& b, size_t at, const void* p, size_t n) {
  std::memcpy(b.data() + at, p, n);
}
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// A self-relative security descriptor: owner Administrators, group SYSTEM,
// a DACL granting Everyone full access to the key and its subkeys.
std::vector<uint8_t> SecurityDescriptor() {
  static const uint8_t kOwner[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
  static const uint8_t kGroup[] = {1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
  static const uint8_t kEveryone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  const size_t ownerAt = 20, groupAt = ownerAt + sizeof kOwner, daclAt = groupAt + sizeof kGroup;
  const size_t aceSize = 8 + sizeof kEveryone, aclSize = 8 + aceSize;
  std::vector<uint8_t> sd(daclAt + aclSize, 0);
  sd[0] = 1;                     // revision
  Put16(sd, 2, 0x8004);          // self-relative, DACL present
  Put32(sd, 4, static_cast<uint32_t>(ownerAt));
  Put32(sd, 8, static_cast<uint32_t>(groupAt));
  Put32(sd, 12, 0);              // no SACL
  Put32(sd, 16, static_cast<uint32_t>(daclAt));
  PutBytes(sd, ownerAt, kOwner, sizeof kOwner);
  PutBytes(sd, groupAt, kGroup, sizeof kGroup);
  sd[daclAt] = 2;                // ACL revision
  Put16(sd, daclAt + 2, static_cast<uint16_t>(aclSize));
  Put16(sd, daclAt + 4, 1);      // one ACE
  const size_t ace = daclAt + 8;
  sd[ace] = 0;                   // ACCESS_ALLOWED
  sd[ace + 1] = 0x02;            // inherited by subkeys
  Put16(sd, ace + 2, static_cast<uint16_t>(aceSize));
  Put32(sd, ace + 4, 0xF003F);   // KEY_ALL_ACCESS
  PutBytes(sd, ace + 8, kEveryone, sizeof kEveryone);
  return sd;
}

}  // namespace

uint32_t HeaderChecksum(const uint8_t* baseBlock) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 0x1FC; i += 4) {
    sum ^= static_cast<uint32_t>(baseBlock[i]) | static_cast<uint32_t>(baseBlock[i + 1]) << 8 |
           static_cast<uint32_t>(baseBlock[i + 2]) << 16 |
           static_cast<uint32_t>(baseBlock[i + 3]) << 24;
  }
  if (sum == 0) return 1;
  if (sum == 0xFFFFFFFFu) return 0xFFFFFFFEu;
  return sum;
}

std::vector<uint8_t> BuildEmptyHive(const std::string& rootName) {
  std::vector<uint8_t> b(kBaseBlockSize + kBinSize, 0);

  // Cells, as offsets from the start of the bins (the format's cell offsets).
  const size_t nkAt = kBinHeaderSize;
  const size_t nkSize = Align8(4 + 0x4C + rootName.size());
  const std::vector<uint8_t> sd = SecurityDescriptor();
  const size_t skAt = nkAt + nkSize;
  const size_t skSize = Align8(4 + 0x14 + sd.size());
  const size_t freeAt = skAt + skSize;
  const size_t freeSize = kBinSize - freeAt;

  // Base block.
  PutBytes(b, 0, "regf", 4);
  Put32(b, 0x04, 1);  // primary sequence number
  Put32(b, 0x08, 1);  // secondary sequence number (equal: the hive is clean)
  Put64(b, 0x0C, kTimestamp);
  Put32(b, 0x14, 1);  // major version
  Put32(b, 0x18, 5);  // minor version
  Put32(b, 0x1C, 0);  // primary file
  Put32(b, 0x20, 1);  // direct memory load format
  Put32(b, 0x24, static_cast<uint32_t>(nkAt));
  Put32(b, 0x28, static_cast<uint32_t>(kBinSize));
  Put32(b, 0x2C, 1);  // clustering factor
  for (size_t i = 0; i < rootName.size() && i < 31; ++i) Put16(b, 0x30 + 2 * i, static_cast<uint8_t>(rootName[i]));
  Put32(b, 0x1FC, HeaderChecksum(b.data()));

  // Bin header.
  const size_t bin = kBaseBlockSize;
  PutBytes(b, bin, "hbin", 4);
  Put32(b, bin + 0x04, 0);  // offset of this bin
  Put32(b, bin + 0x08, static_cast<uint32_t>(kBinSize));
  Put64(b, bin + 0x14, kTimestamp);

  // Root key node (allocated cells have a negative size).
  const size_t nk = bin + nkAt;
  Put32(b, nk, static_cast<uint32_t>(-static_cast<int32_t>(nkSize)));
  PutBytes(b, nk + 4, "nk", 2);
  Put16(b, nk + 0x06, 0x2C);  // hive entry, not deletable, ASCII name
  Put64(b, nk + 0x08, kTimestamp);
  Put32(b, nk + 0x10, 0);                      // access bits
  Put32(b, nk + 0x14, kNoCell);                // parent: none
  Put32(b, nk + 0x18, 0);                      // subkeys
  Put32(b, nk + 0x1C, 0);                      // volatile subkeys
  Put32(b, nk + 0x20, kNoCell);                // subkey list
  Put32(b, nk + 0x24, kNoCell);                // volatile subkey list
  Put32(b, nk + 0x28, 0);                      // values
  Put32(b, nk + 0x2C, kNoCell);                // value list
  Put32(b, nk + 0x30, static_cast<uint32_t>(skAt));
  Put32(b, nk + 0x34, kNoCell);                // class name
  Put16(b, nk + 0x4C, static_cast<uint16_t>(rootName.size()));
  Put16(b, nk + 0x4E, 0);                      // class name length
  PutBytes(b, nk + 0x50, rootName.data(), rootName.size());

  // Security cell, alone in its list (links point to itself).
  const size_t sk = bin + skAt;
  Put32(b, sk, static_cast<uint32_t>(-static_cast<int32_t>(skSize)));
  PutBytes(b, sk + 4, "sk", 2);
  Put32(b, sk + 0x08, static_cast<uint32_t>(skAt));
  Put32(b, sk + 0x0C, static_cast<uint32_t>(skAt));
  Put32(b, sk + 0x10, 1);  // reference count: the root key
  Put32(b, sk + 0x14, static_cast<uint32_t>(sd.size()));
  PutBytes(b, sk + 0x18, sd.data(), sd.size());

  // The rest of the bin is one free cell (positive size).
  Put32(b, bin + freeAt, static_cast<uint32_t>(freeSize));
  return b;
}

bool WriteEmptyHive(const std::string& path, const std::string& rootName) {
  const std::vector<uint8_t> bytes = BuildEmptyHive(rootName);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

THiveTree::THiveTree() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/purgix-hive-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  Drive = pattern;
  ConfigDir = Drive + "/Windows/System32/config";
  std::filesystem::create_directories(ConfigDir);
  SystemHive = ConfigDir + "/SYSTEM";
  SoftwareHive = ConfigDir + "/SOFTWARE";
  if (!WriteEmptyHive(SystemHive) || !WriteEmptyHive(SoftwareHive))
    throw std::runtime_error("cannot write the hives");
  DriveMap = std::make_unique<TDriveMapGuard>(std::map<char, std::string>{{'C', Drive}});
}

THiveTree::~THiveTree() {
  DriveMap.reset();
  std::error_code ec;
  // Tests may leave folders read-only; make them writable again to remove them.
  for (auto it = std::filesystem::recursive_directory_iterator(Drive, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->symlink_status(ec).type() == std::filesystem::file_type::directory)
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(Drive, ec);
}

TToolResult RunTool(const std::vector<std::string>& argv, const std::string& input,
                    int timeoutSeconds, const std::function<void()>& onStop) {
  TToolResult result;
  int in[2], out[2];
  if (argv.empty() || pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Without input the tool reads from /dev/null: its input has ended from
    // the start, whenever this process gets round to closing the pipe.
    const int none = input.empty() ? open("/dev/null", O_RDONLY) : -1;
    dup2(none >= 0 ? none : in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return result;
  }
  // The input is small: written at once, then closed so the tool sees its end.
  signal(SIGPIPE, SIG_IGN);
  size_t sent = 0;
  while (sent < input.size()) {
    ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buf[4096];
  int status = 0;
  bool reaped = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.TimedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A program that stops itself writes nothing meanwhile: the wait is cut
    // short to look for the stop.
    const int wait = onStop ? static_cast<int>(std::min<int64_t>(left.count(), 20)) : static_cast<int>(left.count());
    if (poll(&p, 1, wait) <= 0) {
      int st = 0;
      if (onStop && !reaped && waitpid(pid, &st, WNOHANG | WUNTRACED) == pid) {
        if (WIFSTOPPED(st)) {
          onStop();
          kill(pid, SIGCONT);
        } else {
          status = st;
          reaped = true;
        }
      }
      continue;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    result.Output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (!reaped) waitpid(pid, &status, 0);
  if (!result.TimedOut && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (!result.TimedOut && WIFSIGNALED(status)) result.Killed = WTERMSIG(status) == SIGKILL;
  return result;
}

}  // namespace hive_writer
