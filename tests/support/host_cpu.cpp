#include "host_cpu.h"  // the library sees its own folder; users include "support/host_cpu.h"

#include <asm/prctl.h>
#include <cpuid.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace host_cpu {
namespace {

// Control block layout (guest registers are loaded from here by the stub).
constexpr std::uint64_t kCtlRegs = kCtlBase;           // 16 x u64
constexpr std::uint64_t kCtlFrame = kCtlBase + 0x100;  // iretq frame: RIP CS RFLAGS RSP SS
constexpr std::uint64_t kCtlFx = kCtlBase + 0x200;     // FXSAVE image loaded before the case
constexpr std::size_t kCtlSize = 0x1000;
constexpr std::size_t kChunk = 2048;                  // cases per child
constexpr int kTickMs = 10;                            // watchdog period
constexpr int kTimeoutTicks = 20;                      // a case may run ~200 ms
constexpr int kParentStallMs = 20000;                  // no progress at all: kill the child

struct alignas(64) SharedHeader {
  std::atomic<std::int64_t> current;  // index (within the chunk) of the case being run
  char error[256];                    // set by a child that could not set itself up
};

// ---- child state (only touched inside the forked child) -------------------
sigjmp_buf g_env;
volatile sig_atomic_t g_in_guest = 0;
volatile sig_atomic_t g_ticks = 0;
Result* g_result = nullptr;
const Case* g_case = nullptr;

inline void ClearAcAndDf() {
  // The kernel does not reset AC or NT for a signal handler: a guest that set
  // AC would make the runner's own unaligned accesses fault, and NT would
  // make the next case's IRETQ fault.
  asm volatile("pushfq\n\tandq $~0x44400, (%%rsp)\n\tpopfq" ::: "cc", "memory");
}

// The FS base of the child's own thread (its thread block: the C library,
// the sanitizers and siglongjmp's pointer guard live there). A guest that
// loads FS or GS replaces the base; the signal handler puts both back before
// it touches anything of the runner's.
std::uint64_t g_fs_base = 0;

__attribute__((always_inline)) inline long RawArchPrctl(long code, std::uint64_t value) {
  long ret;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(long{SYS_arch_prctl}), "D"(code), "S"(value)
               : "rcx", "r11", "memory");
  return ret;
}

// Selectors as the guest left them (DS, ES, FS and GS are not part of the
// 64-bit signal frame, and the kernel does not change them on the way to a
// handler), then the runner's bases back.
__attribute__((always_inline)) inline void TakeSegmentsAndRestore(Result* r, const ucontext_t* uc) {
  std::uint16_t ds, es, fs, gs;
  asm volatile("mov %%ds, %0" : "=r"(ds));
  asm volatile("mov %%es, %0" : "=r"(es));
  asm volatile("mov %%fs, %0" : "=r"(fs));
  asm volatile("mov %%gs, %0" : "=r"(gs));
  RawArchPrctl(ARCH_SET_FS, g_fs_base);
  RawArchPrctl(ARCH_SET_GS, kGsBase);
  r->seg[kSegEs] = es;
  r->seg[kSegDs] = ds;
  r->seg[kSegFs] = fs;
  r->seg[kSegGs] = gs;
  // SS is in the frame when the kernel says so (every kernel since 4.6).
  constexpr unsigned long kSigcontextSs = 0x2;  // UC_SIGCONTEXT_SS
  r->seg[kSegSs] = static_cast<std::uint16_t>(
      (uc->uc_flags & kSigcontextSs) ? (static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_CSGSFS]) >> 48)
                                     : kUserDs);
  r->segs = true;
  r->null_rpl_lost = true;
}

__attribute__((no_sanitize("address", "undefined"))) void CopyState(const ucontext_t* uc, Result* r,
                                                                   Mode mode) {
  const greg_t* g = uc->uc_mcontext.gregs;
  static constexpr int kOrder[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                     REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                     REG_R12, REG_R13, REG_R14, REG_R15};
  for (int i = 0; i < 16; ++i) r->out.gpr[i] = static_cast<std::uint64_t>(g[kOrder[i]]);
  r->out.rflags = static_cast<std::uint64_t>(g[REG_EFL]);
  r->out.rip = static_cast<std::uint64_t>(g[REG_RIP]);
  r->cs = static_cast<std::uint16_t>(g[REG_CSGSFS] & 0xFFFF);
  if (uc->uc_mcontext.fpregs) {
    const auto* fx = reinterpret_cast<const std::uint8_t*>(uc->uc_mcontext.fpregs);
    for (std::size_t i = 0; i < kFxsaveSize; ++i) r->fxsave[i] = fx[i];
  }
  if (mode == Mode::k32) {
    // Bits 32-63 are not defined after compatibility mode, and R8-R15 do not exist.
    for (int i = 0; i < 16; ++i) r->out.gpr[i] = i < 8 ? (r->out.gpr[i] & 0xFFFFFFFFu) : 0;
    r->out.rip &= 0xFFFFFFFFu;
  }
}

__attribute__((no_sanitize("address", "undefined"))) void OnSignal(int sig, siginfo_t* si,
                                                                  void* ucv) {
  ClearAcAndDf();
  auto* uc = static_cast<ucontext_t*>(ucv);
  // A watchdog tick that lets the guest go on leaves everything as it is.
  const bool ends_case = g_in_guest && !(sig == SIGALRM && g_ticks + 1 < kTimeoutTicks);
  if (ends_case) TakeSegmentsAndRestore(g_result, uc);
  if (!g_in_guest) {
    if (sig == SIGALRM) return;
    // A fault in the runner itself: let it kill the child; the parent reports
    // the case as crashed and goes on.
    signal(sig, SIG_DFL);
    return;
  }
  Result* r = g_result;
  if (sig == SIGALRM) {
    g_ticks = g_ticks + 1;
    if (g_ticks < kTimeoutTicks) return;
    r->outcome = Outcome::kTimeout;
    CopyState(uc, r, g_case->mode);
  } else {
    CopyState(uc, r, g_case->mode);
    const greg_t* g = uc->uc_mcontext.gregs;
    r->vector = static_cast<std::uint8_t>(g[REG_TRAPNO]);
    r->error_code = static_cast<std::uint32_t>(g[REG_ERR]);
    r->fault_address = r->vector == 14 ? static_cast<std::uint64_t>(g[REG_CR2])
                                       : reinterpret_cast<std::uint64_t>(si->si_addr);
    r->outcome = Outcome::kFault;
    const std::uint64_t rip = r->out.rip;
    const std::uint64_t start = g_case->address, end = start + g_case->length;
    if (r->vector == 3 && rip - 1 >= kPadBase && rip - 1 < kPadBase + kPadSize &&
        !(rip - 1 >= start && rip - 1 < end)) {
      // Landed on a pad int3: the instruction completed and went to rip - 1.
      r->outcome = Outcome::kDone;
      r->out.rip = rip - 1;
      r->vector = 0;
      r->error_code = 0;
      r->fault_address = 0;
    } else if (r->vector == 14 && (r->error_code & 0x10) && r->fault_address == rip &&
               !(rip >= start && rip < end)) {
      // Instruction fetch fault at the very target: the instruction itself
      // completed (a branch out of the pad); the next one cannot be fetched.
      r->outcome = Outcome::kDone;
      r->vector = 0;
      r->error_code = 0;
      r->fault_address = 0;
    }
  }
  g_in_guest = 0;
  siglongjmp(g_env, 1);
}

void Put(std::vector<std::uint8_t>& v, std::initializer_list<std::uint8_t> b) {
  v.insert(v.end(), b);
}
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// Loads DS/ES with the flat user data selector (compatibility mode faults on
// a null DS), every general register but RSP from the control block, and
// enters the instruction through iretq so that RIP, CS, RFLAGS (TF included)
// and RSP change at once.
std::vector<std::uint8_t> EntryStub() {
  std::vector<std::uint8_t> s;
  Put(s, {0xB8});
  Put32(s, kUserDs);        // mov eax, 0x2b
  Put(s, {0x8E, 0xD8});     // mov ds, eax
  Put(s, {0x8E, 0xC0});     // mov es, eax
  Put(s, {0x48, 0x0F, 0xAE, 0x0C, 0x25});
  Put32(s, static_cast<std::uint32_t>(kCtlFx));     // fxrstor64 [abs]
  Put(s, {0x48, 0xC7, 0xC4});
  Put32(s, static_cast<std::uint32_t>(kCtlFrame));  // mov rsp, frame
  for (int r = 0; r < 16; ++r) {
    if (r == 4) continue;
    Put(s, {static_cast<std::uint8_t>(0x48 | (r >= 8 ? 4 : 0)), 0x8B,
            static_cast<std::uint8_t>(((r & 7) << 3) | 4), 0x25});
    Put32(s, static_cast<std::uint32_t>(kCtlRegs + 8 * r));  // mov r, [abs]
  }
  Put(s, {0x48, 0xCF});  // iretq
  return s;
}

bool MapFixed(std::uint64_t address, std::size_t size, int prot, char* error, std::size_t cap) {
  void* p = mmap(reinterpret_cast<void*>(address), size, prot,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<std::uint64_t>(p) != address) {
    std::snprintf(error, cap, "cannot map 0x%llx (+0x%zx): %s",
                  static_cast<unsigned long long>(address), size, std::strerror(errno));
    return false;
  }
  return true;
}

std::int64_t FindStrayWrite() {
  const auto* d = reinterpret_cast<const std::uint8_t*>(kDataBase);
  const std::uint64_t ws = kWindowBase - kDataBase, we = ws + kWindowSize;
  for (std::uint64_t i = 0; i < kDataSize; i += 8) {
    if (i >= ws && i < we) continue;
    std::uint64_t w;
    std::memcpy(&w, d + i, 8);
    if (w == 0) continue;
    for (std::uint64_t j = i; j < i + 8; ++j)
      if (d[j] != 0) return static_cast<std::int64_t>(j);
  }
  return -1;
}

// Runs one prepared case; returns when its signal came back through g_env.
__attribute__((noinline)) void EnterGuest(const Case& c, Result& r) {
  g_result = &r;
  g_case = &c;
  g_ticks = 0;
  g_in_guest = 1;
  if (sigsetjmp(g_env, 1) == 0) {
    reinterpret_cast<void (*)()>(kCodeBase)();
    __builtin_unreachable();
  }
}

[[noreturn]] void ChildMain(const Case* cases, std::size_t count, std::size_t start,
                            SharedHeader* header, Result* results) {
  char* err = header->error;
  const std::size_t cap = sizeof(header->error);
  if (!MapFixed(kCodeBase, 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC, err, cap) ||
      !MapFixed(kPadBase, kPadSize, PROT_READ | PROT_WRITE | PROT_EXEC, err, cap) ||
      !MapFixed(kDataBase, kDataSize, PROT_READ | PROT_WRITE, err, cap) ||
      !MapFixed(kCtlBase, kCtlSize, PROT_READ | PROT_WRITE, err, cap))
    _exit(2);
  const std::vector<std::uint8_t> stub = EntryStub();
  std::memcpy(reinterpret_cast<void*>(kCodeBase), stub.data(), stub.size());
  std::memset(reinterpret_cast<void*>(kPadBase), 0xCC, kPadSize);

  static std::uint8_t alt_stack[256 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  if (sigaltstack(&ss, nullptr) != 0) {
    std::snprintf(err, cap, "sigaltstack: %s", std::strerror(errno));
    _exit(2);
  }
  struct sigaction sa{};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART;
  for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGTRAP, SIGALRM}) {
    // The watchdog must not cut into a fault's handler; the jump back out of
    // a handler restores the runner's mask (sigsetjmp saves it).
    sigemptyset(&sa.sa_mask);
    if (sig != SIGALRM) sigaddset(&sa.sa_mask, SIGALRM);
    if (sigaction(sig, &sa, nullptr) != 0) {
      std::snprintf(err, cap, "sigaction(%d): %s", sig, std::strerror(errno));
      _exit(2);
    }
  }
  if (syscall(SYS_arch_prctl, ARCH_GET_FS, &g_fs_base) != 0) {
    std::snprintf(err, cap, "arch_prctl(ARCH_GET_FS): %s", std::strerror(errno));
    _exit(2);
  }
  if (syscall(SYS_arch_prctl, ARCH_SET_GS, kGsBase) != 0) {
    std::snprintf(err, cap, "arch_prctl(ARCH_SET_GS): %s", std::strerror(errno));
    _exit(2);
  }
  itimerval tv{};
  tv.it_interval.tv_usec = kTickMs * 1000;
  tv.it_value.tv_usec = kTickMs * 1000;
  setitimer(ITIMER_REAL, &tv, nullptr);

  auto* regs = reinterpret_cast<std::uint64_t*>(kCtlRegs);
  auto* frame = reinterpret_cast<std::uint64_t*>(kCtlFrame);
  auto* fx = reinterpret_cast<std::uint8_t*>(kCtlFx);
  auto* code = reinterpret_cast<std::uint8_t*>(kPadBase);
  auto* data = reinterpret_cast<std::uint8_t*>(kDataBase);
  auto* window = reinterpret_cast<std::uint8_t*>(kWindowBase);

  for (std::size_t i = start; i < count; ++i) {
    header->current.store(static_cast<std::int64_t>(i), std::memory_order_relaxed);
    const Case& c = cases[i];
    Result& r = results[i];
    r = Result{};
    if (c.address >= kPadBase && c.address < kPadBase + kPadSize) {
      const std::uint64_t room = kPadBase + kPadSize - c.address;
      std::memcpy(code + (c.address - kPadBase), c.code, std::min<std::uint64_t>(c.length, room));
    }
    std::memset(data, 0, kDataSize);
    std::memcpy(window, c.window, kWindowSize);
    for (int k = 0; k < 16; ++k) regs[k] = c.in.gpr[k];
    if (c.fpu) std::memcpy(fx, c.fxsave, kFxsaveSize);
    else DefaultFxsave(fx);
    frame[0] = c.address;
    frame[1] = c.mode == Mode::k64 ? kCs64 : kCs32;
    frame[2] = (c.in.rflags & kSettableFlags) | 0x202;
    frame[3] = c.in.gpr[4];
    frame[4] = kUserDs;
    EnterGuest(c, r);
    ClearAcAndDf();
    std::memcpy(r.window, window, kWindowSize);
    r.stray_write = FindStrayWrite();
    // The guest may have overwritten the pad around the instruction.
    std::memset(reinterpret_cast<void*>(kPadBase), 0xCC, kPadSize);
  }
  header->current.store(static_cast<std::int64_t>(count), std::memory_order_relaxed);
  _exit(0);
}

bool RunChunk(const Case* cases, std::size_t count, Result* out, std::string* error) {
  const std::size_t bytes = sizeof(SharedHeader) + count * sizeof(Result);
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    if (error) *error = std::string("mmap of the result area: ") + std::strerror(errno);
    return false;
  }
  auto* header = new (mem) SharedHeader{};
  auto* results = reinterpret_cast<Result*>(static_cast<char*>(mem) + sizeof(SharedHeader));
  for (std::size_t i = 0; i < count; ++i) new (&results[i]) Result{};
  bool ok = true;
  std::size_t start = 0;
  while (start < count) {
    header->current.store(static_cast<std::int64_t>(start));
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      if (error) *error = std::string("fork: ") + std::strerror(errno);
      ok = false;
      break;
    }
    if (pid == 0) ChildMain(cases, count, start, header, results);
    int status = 0;
    std::int64_t last = -1;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) {
        status = -1;
        break;
      }
      const std::int64_t cur = header->current.load();
      const auto now = std::chrono::steady_clock::now();
      if (cur != last) {
        last = cur;
        since = now;
      } else if (now - since > std::chrono::milliseconds(kParentStallMs)) {
        kill(pid, SIGKILL);  // the child we forked above, by its id
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
      if (error) *error = std::string("host CPU runner: ") + header->error;
      ok = false;
      break;
    }
    const std::int64_t cur = header->current.load();
    if (cur < static_cast<std::int64_t>(start) || cur >= static_cast<std::int64_t>(count)) {
      if (error) *error = "host CPU runner: child died outside any case";
      ok = false;
      break;
    }
    results[cur] = Result{};
    results[cur].outcome = Outcome::kCrashed;
    start = static_cast<std::size_t>(cur) + 1;
  }
  if (ok)
    for (std::size_t i = 0; i < count; ++i) out[i] = results[i];
  munmap(mem, bytes);
  return ok;
}

}  // namespace

void DefaultFxsave(std::uint8_t* image) {
  std::memset(image, 0, kFxsaveSize);
  image[0] = 0x7F;  // FCW 0x037F
  image[1] = 0x03;
  const std::uint32_t mxcsr = 0x1F80;
  std::memcpy(image + kFxMxcsr, &mxcsr, 4);
}

bool RunCases(const std::vector<Case>& cases, std::vector<Result>& results, std::string* error) {
  results.assign(cases.size(), Result{});
  for (std::size_t base = 0; base < cases.size(); base += kChunk) {
    const std::size_t n = std::min(kChunk, cases.size() - base);
    if (!RunChunk(cases.data() + base, n, results.data() + base, error)) return false;
  }
  return true;
}

bool HostUdIsSpurious(const Case& c, const Result& host) {
  if (host.outcome != Outcome::kFault || host.vector != 6) return false;
  Case probe = c;
  // Mid-way into the window's second page: a register-based operand of up
  // to 64 bytes stays in that page and in the window.
  const std::uint64_t inside = kWindowBase + 0x90;
  for (int k = 0; k < 16; ++k)
    if (k != 4) probe.in.gpr[k] = inside;
  probe.in.rflags &= ~(kFlagTF | kFlagAC);
  std::vector<Result> r;
  std::string err;
  if (!RunCases({probe}, r, &err)) return false;
  if (r[0].outcome == Outcome::kDone) return true;
  return r[0].outcome == Outcome::kFault && r[0].vector != 6 && r[0].out.rip == host.out.rip;
}

bool HostUdIsSpurious(const Case& c, const Result& host, const Result& emu) {
  if (emu.outcome == Outcome::kFault && emu.vector == 6) return false;
  return HostUdIsSpurious(c, host);
}

bool Supports32BitMode(std::string* why) {
  static int known = -1;
  static std::string reason;
  if (known < 0) {
    Case c;
    c.mode = Mode::k32;
    c.length = 1;
    c.code[0] = 0x40;  // inc eax (a REX prefix in 64-bit mode: only 32-bit code gets 1)
    c.in.gpr[4] = kWindowBase + 0x80;
    std::vector<Result> r;
    std::string err;
    if (!RunCases({c}, r, &err)) {
      known = 0;
      reason = err;
    } else if (r[0].outcome == Outcome::kDone && r[0].out.gpr[0] == 1 &&
               r[0].out.rip == kTestAddr + 1) {
      known = 1;
    } else {
      known = 0;
      // Some kernels (and hypervisors) keep 64-bit processes out of
      // compatibility mode: the entry's IRETQ to selector 0x23 faults.
      char b[160];
      std::snprintf(b, sizeof(b),
                    "the kernel does not run 32-bit code through selector 0x23 (entering it gave %s)",
                    r[0].outcome == Outcome::kFault ? VectorName(r[0].vector) : "no fault");
      reason = b;
      if (r[0].outcome == Outcome::kFault && r[0].vector == 13) {
        std::snprintf(b, sizeof(b), "(0x%x)", r[0].error_code);
        reason.insert(reason.size() - 1, b);
      }
    }
  }
  if (why) *why = reason;
  return known == 1;
}

const HostProcessor& Host() {
  static const HostProcessor host = [] {
    HostProcessor h;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
      char v[13] = {};
      std::memcpy(v, &b, 4);
      std::memcpy(v + 4, &d, 4);
      std::memcpy(v + 8, &c, 4);
      h.vendor = v;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
      const unsigned base = (a >> 8) & 0xF, ext = (a >> 20) & 0xFF;
      h.family = base == 0xF ? base + ext : base;
      h.model = ((a >> 4) & 0xF) | ((base == 0xF || base == 6) ? ((a >> 12) & 0xF0) : 0);
    }
    return h;
  }();
  return host;
}

std::string DescribeHost() {
  char b[96];
  std::snprintf(b, sizeof(b), "%s family 0x%x model 0x%x", Host().vendor.c_str(), Host().family,
                Host().model);
  return b;
}

bool SameResult(const Result& a, const Result& b, bool with_fpu) {
  if (a.outcome != b.outcome || a.vector != b.vector || a.error_code != b.error_code ||
      a.fault_address != b.fault_address || a.stray_write != b.stray_write || a.cs != b.cs ||
      a.segs != b.segs || std::memcmp(a.seg, b.seg, sizeof(a.seg)) != 0)
    return false;
  if (std::memcmp(a.out.gpr, b.out.gpr, sizeof(a.out.gpr)) != 0 || a.out.rflags != b.out.rflags ||
      a.out.rip != b.out.rip)
    return false;
  if (std::memcmp(a.window, b.window, kWindowSize) != 0) return false;
  return !with_fpu || std::memcmp(a.fxsave, b.fxsave, kFxsaveSize) == 0;
}

const char* SegName(unsigned index) {
  static const char* const kNames[kSegCount] = {"es", "ss", "ds", "fs", "gs"};
  return index < kSegCount ? kNames[index] : "?";
}

const char* VectorName(std::uint8_t v) {
  static const char* const kNames[32] = {
      "#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "#9",  "#TS",
      "#NP", "#SS", "#GP", "#PF", "#15", "#MF", "#AC", "#MC", "#XM", "#VE", "#CP",
      "#22", "#23", "#24", "#25", "#26", "#27", "#28", "#29", "#30", "#31"};
  return v < 32 ? kNames[v] : "#?";
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(b, sizeof(b), i ? " %02X" : "%02X", bytes[i]);
    s += b;
  }
  return s;
}

namespace {
const char* const kRegNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                   "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
std::string Regs(const State& s, Mode mode) {
  std::string out;
  char b[64];
  const int n = mode == Mode::k64 ? 16 : 8;
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%s%s=%llx", i ? " " : "", kRegNames[i],
                  static_cast<unsigned long long>(s.gpr[i]));
    out += b;
  }
  std::snprintf(b, sizeof(b), " fl=%llx", static_cast<unsigned long long>(s.rflags));
  out += b;
  return out;
}
}  // namespace

std::string Describe(const Case& c) {
  std::string s = c.mode == Mode::k64 ? "[64] " : "[32] ";
  if (c.address != kTestAddr) {
    char b[32];
    std::snprintf(b, sizeof(b), "@%llx ", static_cast<unsigned long long>(c.address));
    s += b;
  }
  s += Hex(c.code, c.length) + " | " + Regs(c.in, c.mode);
  return s;
}

std::string Describe(const Result& r, Mode mode) {
  char b[128];
  switch (r.outcome) {
    case Outcome::kDone:
      std::snprintf(b, sizeof(b), "done rip=%llx | ", static_cast<unsigned long long>(r.out.rip));
      break;
    case Outcome::kFault:
      std::snprintf(b, sizeof(b), "%s err=%x addr=%llx rip=%llx | ", VectorName(r.vector),
                    r.error_code, static_cast<unsigned long long>(r.fault_address),
                    static_cast<unsigned long long>(r.out.rip));
      break;
    case Outcome::kTimeout:
      return "timeout";
    case Outcome::kCrashed:
      return "crashed";
  }
  std::string s = b + Regs(r.out, mode);
  if (r.stray_write >= 0) s += " stray-write@+" + std::to_string(r.stray_write);
  if (r.segs) {
    for (unsigned i = 0; i < kSegCount; ++i) {
      std::snprintf(b, sizeof(b), " %s=%x", SegName(i), r.seg[i]);
      s += b;
    }
  }
  return s;
}

}  // namespace host_cpu
