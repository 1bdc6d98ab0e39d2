// 32-bit x86 code for the families' test infectors: the decryptors, stubs
// and hand-over code a virus places, emitted instruction by instruction at a
// known guest address so relative targets come out right. Each instruction
// is its byte table with the assembly beside it; the kit's tests decode
// every form with a second decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace x86_emitter {

enum TReg : uint8_t { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };

// Condition codes of Jcc (the low nibble of 0x70 + cc).
enum TCond : uint8_t { JO, JNO, JB, JAE, JE, JNE, JBE, JA, JS, JNS, JP, JNP, JL, JGE, JLE, JG };

class TX86Emitter {
 public:
  // `address`: the guest address of the first byte.
  explicit TX86Emitter(uint32_t address = 0) : Origin(address) {}

  uint32_t Here() const { return Origin + static_cast<uint32_t>(Code.size()); }
  const std::vector<uint8_t>& Bytes() const { return Code; }

  // A place in the code, known now (Mark) or later (Label, then Bind).
  struct TLabel {
    int Id;
  };
  TLabel Label();
  void Bind(TLabel label);
  TLabel Mark() {
    TLabel l = Label();
    Bind(l);
    return l;
  }
  // False when a label was used but never bound, or a short jump does not
  // reach; the bytes are then not to be used.
  bool Resolved() const;

  TX86Emitter& Raw(const std::vector<uint8_t>& bytes);
  TX86Emitter& Nop();                        // 90          nop
  TX86Emitter& Int3();                       // CC          int3
  TX86Emitter& Hlt();                        // F4          hlt
  TX86Emitter& Cld();                        // FC          cld
  TX86Emitter& Ret();                        // C3          ret
  TX86Emitter& RetN(uint16_t bytes);         // C2 iw       ret imm16
  TX86Emitter& Pushad();                     // 60          pushad
  TX86Emitter& Popad();                      // 61          popad
  TX86Emitter& Pushfd();                     // 9C          pushfd
  TX86Emitter& Popfd();                      // 9D          popfd
  TX86Emitter& Rdtsc();                      // 0F 31       rdtsc
  TX86Emitter& RepMovsb();                   // F3 A4       rep movsb
  TX86Emitter& RepMovsd();                   // F3 A5       rep movsd
  TX86Emitter& PushImm32(uint32_t value);    // 68 id       push imm32
  TX86Emitter& Push(TReg r);                 // 50+r        push r32
  TX86Emitter& Pop(TReg r);                  // 58+r        pop r32
  TX86Emitter& MovImm(TReg r, uint32_t v);   // B8+r id     mov r32, imm32
  TX86Emitter& Mov(TReg dst, TReg src);      // 8B /r       mov r32, r32
  TX86Emitter& MovLoad(TReg dst, TReg base, int32_t disp);   // 8B /r  mov r32, [base+disp]
  TX86Emitter& MovStore(TReg base, int32_t disp, TReg src);  // 89 /r  mov [base+disp], r32
  TX86Emitter& Lea(TReg dst, TReg base, int32_t disp);       // 8D /r  lea r32, [base+disp]
  TX86Emitter& AddImm(TReg r, uint32_t v);   // 81 /0 id    add r32, imm32
  TX86Emitter& SubImm(TReg r, uint32_t v);   // 81 /5 id    sub r32, imm32
  TX86Emitter& CmpImm(TReg r, uint32_t v);   // 81 /7 id    cmp r32, imm32
  TX86Emitter& Xor(TReg dst, TReg src);      // 33 /r       xor r32, r32
  TX86Emitter& Test(TReg a, TReg b);         // 85 /r       test r32, r32
  TX86Emitter& Inc(TReg r);                  // 40+r        inc r32
  TX86Emitter& Dec(TReg r);                  // 48+r        dec r32
  // 80 /6 ib   xor byte [base+disp], imm8 (the byte decryptor's step)
  TX86Emitter& XorByte(TReg base, int32_t disp, uint8_t key);
  TX86Emitter& JmpReg(TReg r);               // FF /4       jmp r32
  TX86Emitter& CallReg(TReg r);              // FF /2       call r32
  TX86Emitter& JmpAbsMem(uint32_t address);  // FF 25 id    jmp dword [address] (an import thunk)
  TX86Emitter& CallAbsMem(uint32_t address); // FF 15 id    call dword [address] (a call through the IAT)
  TX86Emitter& PushFs0();                    // 64 FF 35 00000000  push dword fs:[0]
  TX86Emitter& MovFs0Esp();                  // 64 89 25 00000000  mov fs:[0], esp
  // E8 00000000: call the next instruction (its address lands on the stack).
  TX86Emitter& CallNext();
  // Transfers to a guest address or a label.
  TX86Emitter& Jmp(uint32_t target);         // E9 cd       jmp rel32
  TX86Emitter& Call(uint32_t target);        // E8 cd       call rel32
  TX86Emitter& Jmp(TLabel target);           // E9 cd
  TX86Emitter& Call(TLabel target);          // E8 cd
  TX86Emitter& JccShort(TCond cc, TLabel target);  // 70+cc cb
  TX86Emitter& Jcc(TCond cc, TLabel target);       // 0F 80+cc cd
  TX86Emitter& Loop(TLabel target);                // E2 cb   loop rel8

 private:
  struct TFixup {
    int Label;
    size_t At;    // where the displacement goes
    int Size;     // 1 or 4
    uint32_t End; // address the displacement counts from
  };
  void Byte(uint8_t b) { Code.push_back(b); }
  void Dword(uint32_t v);
  void ModRmMemory(uint8_t reg, TReg base, int32_t disp);
  // opcode, then ModRM with a register operand (mod 3).
  void RegisterForm(uint8_t opcode, uint8_t extension, TReg r);
  void Rel32(uint32_t target);
  void Fix(TLabel target, int size);
  void Patch(const TFixup& f, uint32_t target);

  uint32_t Origin;
  std::vector<uint8_t> Code;
  std::vector<int64_t> Bound;  // address of each label, -1 while unbound
  std::vector<TFixup> Fixups;
  bool Broken = false;
};

}  // namespace x86_emitter
