#include "x86_emitter.h"

namespace x86_emitter {

void TX86Emitter::Dword(uint32_t v) {
  for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
}

TX86Emitter::TLabel TX86Emitter::Label() {
  Bound.push_back(-1);
  return {static_cast<int>(Bound.size()) - 1};
}

void TX86Emitter::Bind(TLabel label) {
  Bound[label.Id] = Here();
  for (const TFixup& f : Fixups)
    if (f.Label == label.Id) Patch(f, Here());
}

bool TX86Emitter::Resolved() const {
  if (Broken) return false;
  for (const TFixup& f : Fixups)
    if (Bound[f.Label] < 0) return false;
  return true;
}

void TX86Emitter::Patch(const TFixup& f, uint32_t target) {
  const int64_t delta = int64_t{target} - f.End;
  if (f.Size == 1) {
    if (delta < -128 || delta > 127) Broken = true;
    Code[f.At] = static_cast<uint8_t>(delta);
    return;
  }
  for (int i = 0; i < 4; ++i) Code[f.At + i] = static_cast<uint8_t>(static_cast<uint32_t>(delta) >> (8 * i));
}

void TX86Emitter::Fix(TLabel target, int size) {
  const TFixup f{target.Id, Code.size(), size, Here() + static_cast<uint32_t>(size)};
  for (int i = 0; i < size; ++i) Byte(0);
  Fixups.push_back(f);
  if (Bound[target.Id] >= 0) Patch(f, static_cast<uint32_t>(Bound[target.Id]));
}

void TX86Emitter::Rel32(uint32_t target) { Dword(target - (Here() + 4)); }

// [base + disp]: no displacement when it is 0 (but for EBP, which has no
// such form), 8 bits when it fits, else 32; ESP as base needs a SIB byte.
void TX86Emitter::ModRmMemory(uint8_t reg, TReg base, int32_t disp) {
  uint8_t mod = 2;
  if (disp == 0 && base != EBP) mod = 0;
  else if (disp >= -128 && disp <= 127) mod = 1;
  Byte(static_cast<uint8_t>(mod << 6 | (reg & 7) << 3 | base));
  if (base == ESP) Byte(0x24);
  if (mod == 1) Byte(static_cast<uint8_t>(disp));
  if (mod == 2) Dword(static_cast<uint32_t>(disp));
}

TX86Emitter& TX86Emitter::Raw(const std::vector<uint8_t>& bytes) {
  Code.insert(Code.end(), bytes.begin(), bytes.end());
  return *this;
}
TX86Emitter& TX86Emitter::Nop() { Byte(0x90); return *this; }
TX86Emitter& TX86Emitter::Int3() { Byte(0xCC); return *this; }
TX86Emitter& TX86Emitter::Hlt() { Byte(0xF4); return *this; }
TX86Emitter& TX86Emitter::Cld() { Byte(0xFC); return *this; }
TX86Emitter& TX86Emitter::Ret() { Byte(0xC3); return *this; }
TX86Emitter& TX86Emitter::RetN(uint16_t bytes) {
  Byte(0xC2);
  Byte(static_cast<uint8_t>(bytes));
  Byte(static_cast<uint8_t>(bytes >> 8));
  return *this;
}
TX86Emitter& TX86Emitter::Pushad() { Byte(0x60); return *this; }
TX86Emitter& TX86Emitter::Popad() { Byte(0x61); return *this; }
TX86Emitter& TX86Emitter::Pushfd() { Byte(0x9C); return *this; }
TX86Emitter& TX86Emitter::Popfd() { Byte(0x9D); return *this; }
TX86Emitter& TX86Emitter::Rdtsc() { Raw({0x0F, 0x31}); return *this; }
TX86Emitter& TX86Emitter::RepMovsb() { Raw({0xF3, 0xA4}); return *this; }
TX86Emitter& TX86Emitter::RepMovsd() { Raw({0xF3, 0xA5}); return *this; }
TX86Emitter& TX86Emitter::PushImm32(uint32_t value) {
  Byte(0x68);
  Dword(value);
  return *this;
}
TX86Emitter& TX86Emitter::Push(TReg r) { Byte(static_cast<uint8_t>(0x50 + r)); return *this; }
TX86Emitter& TX86Emitter::Pop(TReg r) { Byte(static_cast<uint8_t>(0x58 + r)); return *this; }
TX86Emitter& TX86Emitter::MovImm(TReg r, uint32_t v) {
  Byte(static_cast<uint8_t>(0xB8 + r));
  Dword(v);
  return *this;
}
TX86Emitter& TX86Emitter::Mov(TReg dst, TReg src) {
  RegisterForm(0x8B, dst, src);
  return *this;
}
TX86Emitter& TX86Emitter::MovLoad(TReg dst, TReg base, int32_t disp) {
  Byte(0x8B);
  ModRmMemory(dst, base, disp);
  return *this;
}
TX86Emitter& TX86Emitter::MovStore(TReg base, int32_t disp, TReg src) {
  Byte(0x89);
  ModRmMemory(src, base, disp);
  return *this;
}
TX86Emitter& TX86Emitter::Lea(TReg dst, TReg base, int32_t disp) {
  Byte(0x8D);
  ModRmMemory(dst, base, disp);
  return *this;
}
void TX86Emitter::RegisterForm(uint8_t opcode, uint8_t extension, TReg r) {
  Byte(opcode);
  Byte(static_cast<uint8_t>(0xC0 | extension << 3 | r));
}

TX86Emitter& TX86Emitter::AddImm(TReg r, uint32_t v) {
  RegisterForm(0x81, 0, r);
  Dword(v);
  return *this;
}
TX86Emitter& TX86Emitter::SubImm(TReg r, uint32_t v) {
  RegisterForm(0x81, 5, r);
  Dword(v);
  return *this;
}
TX86Emitter& TX86Emitter::CmpImm(TReg r, uint32_t v) {
  RegisterForm(0x81, 7, r);
  Dword(v);
  return *this;
}
TX86Emitter& TX86Emitter::Xor(TReg dst, TReg src) {
  RegisterForm(0x33, dst, src);
  return *this;
}
TX86Emitter& TX86Emitter::Test(TReg a, TReg b) {
  RegisterForm(0x85, b, a);
  return *this;
}
TX86Emitter& TX86Emitter::Inc(TReg r) { Byte(static_cast<uint8_t>(0x40 + r)); return *this; }
TX86Emitter& TX86Emitter::Dec(TReg r) { Byte(static_cast<uint8_t>(0x48 + r)); return *this; }
TX86Emitter& TX86Emitter::XorByte(TReg base, int32_t disp, uint8_t key) {
  Byte(0x80);
  ModRmMemory(6, base, disp);
  Byte(key);
  return *this;
}
TX86Emitter& TX86Emitter::JmpReg(TReg r) {
  RegisterForm(0xFF, 4, r);
  return *this;
}
TX86Emitter& TX86Emitter::CallReg(TReg r) {
  RegisterForm(0xFF, 2, r);
  return *this;
}
TX86Emitter& TX86Emitter::JmpAbsMem(uint32_t address) {
  Raw({0xFF, 0x25});
  Dword(address);
  return *this;
}
TX86Emitter& TX86Emitter::CallAbsMem(uint32_t address) {
  Raw({0xFF, 0x15});
  Dword(address);
  return *this;
}
TX86Emitter& TX86Emitter::PushFs0() {
  Raw({0x64, 0xFF, 0x35});
  Dword(0);
  return *this;
}
TX86Emitter& TX86Emitter::MovFs0Esp() {
  Raw({0x64, 0x89, 0x25});
  Dword(0);
  return *this;
}
TX86Emitter& TX86Emitter::CallNext() {
  Byte(0xE8);
  Dword(0);
  return *this;
}
TX86Emitter& TX86Emitter::Jmp(uint32_t target) {
  Byte(0xE9);
  Rel32(target);
  return *this;
}
TX86Emitter& TX86Emitter::Call(uint32_t target) {
  Byte(0xE8);
  Rel32(target);
  return *this;
}
TX86Emitter& TX86Emitter::Jmp(TLabel target) {
  Byte(0xE9);
  Fix(target, 4);
  return *this;
}
TX86Emitter& TX86Emitter::Call(TLabel target) {
  Byte(0xE8);
  Fix(target, 4);
  return *this;
}
TX86Emitter& TX86Emitter::JccShort(TCond cc, TLabel target) {
  Byte(static_cast<uint8_t>(0x70 + cc));
  Fix(target, 1);
  return *this;
}
TX86Emitter& TX86Emitter::Jcc(TCond cc, TLabel target) {
  Byte(0x0F);
  Byte(static_cast<uint8_t>(0x80 + cc));
  Fix(target, 4);
  return *this;
}
TX86Emitter& TX86Emitter::Loop(TLabel target) {
  Byte(0xE2);
  Fix(target, 1);
  return *this;
}

}  // namespace x86_emitter
