// Functions compiled with SSE2 and SSSE3 code generation that the
// compiled-code test runs natively and in the emulator.
#pragma once

extern "C" {
void GuestCopy(unsigned char* dst, const unsigned char* src, unsigned long n);
int GuestSum(const int* a, unsigned long n);
long GuestFindByte(const unsigned char* p, unsigned long n, unsigned char c);
void GuestReverseBlocks(unsigned char* dst, const unsigned char* src, unsigned long blocks);
void GuestUpper(unsigned char* s, unsigned long n);
void GuestMix(unsigned char* out, const unsigned char* a, const unsigned char* b,
              unsigned long blocks);
double GuestDot(const double* a, const double* b, unsigned long n);
void GuestScale(double* out, const double* a, unsigned long n, double k);
long GuestConvert(const double* a, double* out, unsigned long n);
float GuestFloats(const float* a, unsigned long n, double* wide);
}
