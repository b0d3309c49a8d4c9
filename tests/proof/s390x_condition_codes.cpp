// Prints the condition code that each s390x instruction setting one in
// gorvi's builds of computeSplit sets, for boundary operands, one line each:
// "MNEMONIC FIRST SECOND CODE" (SECOND is the immediate of chi and cfi).
// machine_code_proof.py runs it under qemu-user and compares every line with
// the model of the instruction (s390x.py): a second processor beside
// unicorn, whose older s390x model misses some overflows.
#include <array>
#include <cstdint>
#include <iostream>

namespace {

using Word = std::int32_t;
using Double = std::int64_t;

// ipm puts the condition code in bits 2-3 of the word's low half (bits
// 34-35 of the register, counted from the left).
int codeOf(std::uint64_t mask) { return static_cast<int>((mask >> 28U) & 3U); }

int ark(Word a, Word b) {
  Word result = 0;
  std::uint64_t mask = 0;
  asm volatile("ark %0,%2,%3\n\tipm %1" : "=&d"(result), "=d"(mask) : "d"(a), "d"(b) : "cc");
  return codeOf(mask);
}

int srk(Word a, Word b) {
  Word result = 0;
  std::uint64_t mask = 0;
  asm volatile("srk %0,%2,%3\n\tipm %1" : "=&d"(result), "=d"(mask) : "d"(a), "d"(b) : "cc");
  return codeOf(mask);
}

int sr(Word a, Word b) {
  std::uint64_t mask = 0;
  asm volatile("sr %0,%2\n\tipm %1" : "+d"(a), "=d"(mask) : "d"(b) : "cc");
  return codeOf(mask);
}

int cr(Word a, Word b) {
  std::uint64_t mask = 0;
  asm volatile("cr %1,%2\n\tipm %0" : "=d"(mask) : "d"(a), "d"(b) : "cc");
  return codeOf(mask);
}

int ltr(Word a) {
  Word result = 0;
  std::uint64_t mask = 0;
  asm volatile("ltr %0,%2\n\tipm %1" : "=&d"(result), "=d"(mask) : "d"(a) : "cc");
  return codeOf(mask);
}

int ltgr(Double a) {
  Double result = 0;
  std::uint64_t mask = 0;
  asm volatile("ltgr %0,%2\n\tipm %1" : "=&d"(result), "=d"(mask) : "d"(a) : "cc");
  return codeOf(mask);
}

// chi and cfi compare with an immediate, which is in the instruction: one
// function for each immediate that is tried.
template <int Immediate>
int chi(Word a) {
  std::uint64_t mask = 0;
  asm volatile("chi %1,%2\n\tipm %0" : "=d"(mask) : "d"(a), "K"(Immediate) : "cc");
  return codeOf(mask);
}

template <int Immediate>
int cfi(Word a) {
  std::uint64_t mask = 0;
  asm volatile("cfi %1,%2\n\tipm %0" : "=d"(mask) : "d"(a), "i"(Immediate) : "cc");
  return codeOf(mask);
}

constexpr Word kMin = INT32_MIN;
constexpr Word kMax = INT32_MAX;
constexpr std::array<Word, 13> kWords = {kMin, kMin + 1, -1000003, -2,       -1,   0,    1,
                                         2,    77,       1000003,  kMax - 1, kMax, 65536};
constexpr std::array<Double, 10> kDoubles = {INT64_MIN, INT64_MIN + 1, -4294967296, kMin,     -1, 0,
                                             1,         kMax,          4294967296,  INT64_MAX};

void line(const char* mnemonic, std::int64_t first, std::int64_t second, int code) {
  std::cout << mnemonic << ' ' << first << ' ' << second << ' ' << code << '\n';
}

}  // namespace

int main() {
  for (const Word a : kWords) {
    for (const Word b : kWords) {
      line("ark", a, b, ark(a, b));
      line("srk", a, b, srk(a, b));
      line("sr", a, b, sr(a, b));
      line("cr", a, b, cr(a, b));
    }
    line("ltr", a, 0, ltr(a));
    line("chi", a, -1, chi<-1>(a));
    line("chi", a, 0, chi<0>(a));
    line("chi", a, 32767, chi<32767>(a));
    line("chi", a, -32768, chi<-32768>(a));
    line("cfi", a, 1000003, cfi<1000003>(a));
    line("cfi", a, kMin, cfi<kMin>(a));
  }
  for (const Double a : kDoubles) {
    line("ltgr", a, 0, ltgr(a));
  }
  return 0;
}
