// Prints the condition code that each s390x instruction setting one in
// gorvi's builds of computeSplit sets, for boundary operands, one line each:
// "MNEMONIC FIRST SECOND CODE" (SECOND is the immediate of chi and cfi).
// machine_code_proof.py runs it under qemu-user and compares every line with
// the model of the instruction (s390x.py): a second processor beside
// unicorn, whose older s390x model misses some overflows.
#include <array>
#include <cstdint>
#include <cstdio>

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

}  // namespace

int main() {
  for (const Word a : kWords) {
    for (const Word b : kWords) {
      std::printf("ark %d %d %d\n", a, b, ark(a, b));
      std::printf("srk %d %d %d\n", a, b, srk(a, b));
      std::printf("sr %d %d %d\n", a, b, sr(a, b));
      std::printf("cr %d %d %d\n", a, b, cr(a, b));
    }
    std::printf("ltr %d 0 %d\n", a, ltr(a));
    std::printf("chi %d -1 %d\n", a, chi<-1>(a));
    std::printf("chi %d 0 %d\n", a, chi<0>(a));
    std::printf("chi %d 32767 %d\n", a, chi<32767>(a));
    std::printf("chi %d -32768 %d\n", a, chi<-32768>(a));
    std::printf("cfi %d 1000003 %d\n", a, cfi<1000003>(a));
    std::printf("cfi %d -2147483648 %d\n", a, cfi<kMin>(a));
  }
  for (const Double a : kDoubles) {
    std::printf("ltgr %lld 0 %d\n", static_cast<long long>(a), ltgr(a));
  }
  return 0;
}
