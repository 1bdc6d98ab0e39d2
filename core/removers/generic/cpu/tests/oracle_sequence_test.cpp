// Runs of two to five register instructions against the host processor, so
// that carries, borrows and partial registers flow from one instruction into
// the next and the code-page cache serves several steps. The pool holds only
// instructions that leave no flag undefined, so every flag a later
// instruction reads (ADC, SBB, SALC, RCL, RCR, SAHF/LAHF) is defined.
#include <gtest/gtest.h>

#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

const std::vector<Form>& RunForms() {
  static const std::vector<Form> forms = {
      {"ADD Eb,Gb", {0x00}, 1, -1, Imm::kNone, kByteOp},
      {"ADD Gv,Ev", {0x03}, 1, -1, Imm::kNone, 0},
      {"ADD eAX,Iz", {0x05}, 1, -2, Imm::kZ, 0},
      {"ADC Ev,Gv", {0x11}, 1, -1, Imm::kNone, 0},
      {"ADC Gb,Eb", {0x12}, 1, -1, Imm::kNone, kByteOp},
      {"ADC AL,Ib", {0x14}, 1, -2, Imm::kB, kByteOp},
      {"SBB Eb,Gb", {0x18}, 1, -1, Imm::kNone, kByteOp},
      {"SBB Gv,Ev", {0x1B}, 1, -1, Imm::kNone, 0},
      {"SBB eAX,Iz", {0x1D}, 1, -2, Imm::kZ, 0},
      {"SUB Ev,Gv", {0x29}, 1, -1, Imm::kNone, 0},
      {"SUB AL,Ib", {0x2C}, 1, -2, Imm::kB, kByteOp},
      {"CMP Ev,Gv", {0x39}, 1, -1, Imm::kNone, 0},
      {"CMP Gb,Eb", {0x3A}, 1, -1, Imm::kNone, kByteOp},
      {"INC r", {0x40}, 1, -2, Imm::kNone, kRegInOpcode | kOnly32},
      {"DEC r", {0x48}, 1, -2, Imm::kNone, kRegInOpcode | kOnly32},
      {"80 /2 (ADC)", {0x80}, 1, 2, Imm::kB, kByteOp},
      {"81 /3 (SBB)", {0x81}, 1, 3, Imm::kZ, 0},
      {"83 /0 (ADD)", {0x83}, 1, 0, Imm::kB, 0},
      {"83 /5 (SUB)", {0x83}, 1, 5, Imm::kB, 0},
      {"83 /7 (CMP)", {0x83}, 1, 7, Imm::kB, 0},
      {"D1 /0 (ROL 1)", {0xD1}, 1, 0, Imm::kNone, 0},
      {"D0 /1 (ROR 1)", {0xD0}, 1, 1, Imm::kNone, kByteOp},
      {"D1 /2 (RCL 1)", {0xD1}, 1, 2, Imm::kNone, 0},
      {"D0 /3 (RCR 1)", {0xD0}, 1, 3, Imm::kNone, kByteOp},
      {"MOV Eb,Gb", {0x88}, 1, -1, Imm::kNone, kByteOp},
      {"MOV Gv,Ev", {0x8B}, 1, -1, Imm::kNone, 0},
      {"MOV r8,Ib", {0xB0}, 1, -2, Imm::kB, kByteOp | kRegInOpcode},
      {"MOV r,Iv", {0xB8}, 1, -2, Imm::kV, kRegInOpcode},
      {"XCHG Ev,Gv", {0x87}, 1, -1, Imm::kNone, 0},
      {"XCHG r,rAX", {0x90}, 1, -2, Imm::kNone, kRegInOpcode},
      {"LEA", {0x8D}, 1, -1, Imm::kNone, kMemOnly},
      {"CBW", {0x98}, 1, -2, Imm::kNone, 0},
      {"CWD", {0x99}, 1, -2, Imm::kNone, 0},
      {"MOVSXD", {0x63}, 1, -1, Imm::kNone, kOnly64},
      {"SALC", {0xD6}, 1, -2, Imm::kNone, kOnly32},
      {"SAHF", {0x9E}, 1, -2, Imm::kNone, kOnly32},
      {"LAHF", {0x9F}, 1, -2, Imm::kNone, kOnly32},
  };
  return forms;
}

TEST(OracleSequence, RunsOfInstructionsMatchTheHostProcessor) {
  CheckSequences("runs", RunForms(), Scaled(15000), 0x5E0E0001);
}

}  // namespace
}  // namespace oracle
