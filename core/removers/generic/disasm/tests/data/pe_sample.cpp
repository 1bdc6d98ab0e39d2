// Guest program for the disassembler's length oracle: ordinary C++ that the
// cross compilers turn into a realistic mix of integer, floating-point,
// string, table-jump and library code. It is never run, only decoded.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// main deletes these objects through Shape pointers, so the destructor must stay virtual. Area is
// called through the same pointers, which can put indirect calls into the decoded code.
struct Shape {
  virtual ~Shape() = default;
  virtual double Area() const = 0;
};
struct Circle : Shape {
  double R;
  explicit Circle(double r) : R(r) {}
  double Area() const override { return 3.14159265358979 * R * R; }
};
struct Rect : Shape {
  double W, H;
  Rect(double w, double h) : W(w), H(h) {}
  double Area() const override { return W * H; }
};

// Each byte is XORed in before the multiplication and the unsigned product wraps; empty input
// returns the starting value.
static unsigned Checksum(const unsigned char* p, size_t n) {
  unsigned h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The mask yields 0 to 15 even for a negative v, and values without a case, such as 8, return v
// unchanged. For example, 21 selects case 5 and gives 21 % 11 = 10.
static int Classify(int v) {
  switch (v & 15) {
    case 0: return v * 3;
    case 1: return v - 7;
    case 2: return v << 2;
    case 3: return v ^ 0x5A5A;
    case 4: return v / 3;
    case 5: return v % 11;
    case 6: return -v;
    case 7: return v | 0x100;
    case 9: return v & 0xFF;
    case 12: return v + 1000;
    default: return v;
  }
}

static void Scale(float* dst, const float* src, int n, float k) {
  for (int i = 0; i < n; ++i) dst[i] = src[i] * k + std::sqrt(src[i] < 0 ? -src[i] : src[i]);
}

static long long Mix(long long a, long long b) {
  long long r = 0;
  for (int i = 0; i < 64; ++i) r += ((a >> i) & 1) ? (b << (i & 31)) : (b >> (i & 15));
  // Setting the low bit makes the divisor odd, so it cannot be zero even when b is 0.
  return r / (b | 1);
}

int main(int argc, char** argv) {
  std::vector<Shape*> shapes;
  for (int i = 0; i < argc + 8; ++i) {
    if (i & 1) shapes.push_back(new Circle(i * 0.5));
    else shapes.push_back(new Rect(i, i + 1.5));
  }
  double total = 0;
  for (Shape* s : shapes) total += s->Area();
  std::map<std::string, int> counts;
  for (int i = 0; i < argc; ++i) counts[argv[i]] += Classify(static_cast<int>(std::strlen(argv[i])));
  std::vector<int> v;
  for (int i = 0; i < 100; ++i) v.push_back(Classify(i * 7919));
  std::sort(v.begin(), v.end());
  float a[64], b[64];
  for (int i = 0; i < 64; ++i) a[i] = static_cast<float>(i) - 30.0f;
  Scale(b, a, 64, 1.25f);
  unsigned h = Checksum(reinterpret_cast<const unsigned char*>(b), sizeof b);
  std::printf("%f %u %d %zu %lld\n", total, h, v[50], counts.size(), Mix(argc, h));
  for (Shape* s : shapes) delete s;
  return static_cast<int>(h & 1);
}
