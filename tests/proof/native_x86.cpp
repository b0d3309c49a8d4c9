// Runs x86 instructions one at a time on this machine's own processor, for
// native_x86.py, which checks the proof's model of x86 against it. Built for
// x86-64 or for i386 (then run where the kernel runs 32-bit programs).
//
// It reads commands on standard input, one a line, and answers each with
// one line:
//   map ADDRESS SIZE     maps SIZE bytes at ADDRESS (read, write, execute)
//   write ADDRESS HEX    writes the bytes
//   read ADDRESS SIZE    answers the bytes, in hex
//   step PC FLAGS R...   runs the one instruction at PC from these flags
//                        and registers (rax rbx rcx rdx rsi rdi rbp rsp
//                        r8-r15, or eax ... esp), and answers
//                        "ran PC FLAGS R..." with the state after it, or
//                        "signal N PC" when it faulted instead.
// Numbers are hexadecimal. Any other answer is "error ...".
//
// How one instruction is run: the harness raises SIGTRAP; its handler
// replaces the interrupted context with the requested registers and flags,
// the trap flag set, and returns, so that the kernel loads them all at once
// and the processor runs the one instruction at PC; the single-step trap
// (or the instruction's own fault) brings the handler back, which records
// the registers and jumps back into the harness. The handler runs on a
// stack of its own, so that nothing is written to the memory the
// instruction sees.
#include <sys/mman.h>
#include <sys/ucontext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
using Word = std::uint64_t;
constexpr std::array kRegisters = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI,
                                   REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                   REG_R12, REG_R13, REG_R14, REG_R15};
constexpr int kPc = REG_RIP;
#elif defined(__i386__)
using Word = std::uint32_t;
constexpr std::array kRegisters = {REG_EAX, REG_EBX, REG_ECX, REG_EDX,
                                   REG_ESI, REG_EDI, REG_EBP, REG_ESP};
constexpr int kPc = REG_EIP;
#else
#error "native_x86.cpp runs x86 code on an x86 processor"
#endif
constexpr int kFlags = REG_EFL;
constexpr Word kTrapFlag = 0x100;
constexpr Word kResumeFlag = 0x10000;

struct Context {
  std::array<Word, kRegisters.size()> registers{};
  Word flags = 0;
  Word pc = 0;
};

// What the signal handler and the harness share: a handler can reach only
// what is global.
struct Shared {
  Context requested;
  Context found;
  volatile std::sig_atomic_t phase = 0;  // 1: load the request, 2: one instruction runs
  volatile std::sig_atomic_t faulted = 0;
  sigjmp_buf back{};
};
Shared shared;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): see Shared

// The memory at an address of the code under test.
unsigned char* memoryAt(Word address) {
  return reinterpret_cast<unsigned char*>(address);  // NOLINT: the address is the point
}

void onSignal(int number, siginfo_t* /*info*/, void* opaque) {
  auto* context = static_cast<ucontext_t*>(opaque);
  const std::span<greg_t> registers(context->uc_mcontext.gregs);
  if (shared.phase == 1 && number == SIGTRAP) {
    for (std::size_t i = 0; i < kRegisters.size(); ++i) {
      registers[kRegisters.at(i)] = static_cast<greg_t>(shared.requested.registers.at(i));
    }
    registers[kFlags] = static_cast<greg_t>(shared.requested.flags | kTrapFlag);
    registers[kPc] = static_cast<greg_t>(shared.requested.pc);
    shared.phase = 2;
    return;
  }
  if (shared.phase == 2) {
    for (std::size_t i = 0; i < kRegisters.size(); ++i) {
      shared.found.registers.at(i) = static_cast<Word>(registers[kRegisters.at(i)]);
    }
    shared.found.flags = static_cast<Word>(registers[kFlags]) & ~(kTrapFlag | kResumeFlag);
    shared.found.pc = static_cast<Word>(registers[kPc]);
    shared.faulted = number == SIGTRAP ? 0 : number;
    shared.phase = 0;
    // Out of the handler, back into step(): what siglongjmp is made for.
    // NOLINTNEXTLINE(cert-err52-cpp,cppcoreguidelines-pro-bounds-array-to-pointer-decay)
    siglongjmp(shared.back, 1);
  }
  std::_Exit(3);  // a signal outside a step: the harness itself went wrong
}

bool installHandlers() {
  static std::vector<char> handlerStack(1U << 16U);
  stack_t alternate{};
  alternate.ss_sp = handlerStack.data();
  alternate.ss_size = handlerStack.size();
  if (sigaltstack(&alternate, nullptr) != 0) {
    return false;
  }
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  return std::ranges::all_of(
      std::array{SIGTRAP, SIGSEGV, SIGBUS, SIGFPE, SIGILL},
      [&action](int number) { return sigaction(number, &action, nullptr) == 0; });
}

Word number(std::istream& in) {
  Word value = 0;
  in >> std::hex >> value;
  return value;
}

std::string answerOf(const char* word, const Context& context) {
  std::ostringstream answer;
  answer << std::hex << word << ' ' << context.pc << ' ' << context.flags;
  for (const Word value : context.registers) {
    answer << ' ' << value;
  }
  return answer.str();
}

std::string step(std::istream& in) {
  shared.requested.pc = number(in);
  shared.requested.flags = number(in);
  for (Word& value : shared.requested.registers) {
    value = number(in);
  }
  if (!in) {
    return "error: a step needs the address, the flags and every register";
  }
  // The handler comes back here.
  // NOLINTNEXTLINE(cert-err52-cpp,cppcoreguidelines-pro-bounds-array-to-pointer-decay)
  if (sigsetjmp(shared.back, 1) == 0) {
    shared.phase = 1;
    static_cast<void>(std::raise(SIGTRAP));
    return "error: the instruction did not run";  // not reached
  }
  if (shared.faulted != 0) {
    std::ostringstream answer;
    answer << std::hex << "signal " << shared.faulted << ' ' << shared.found.pc;
    return answer.str();
  }
  return answerOf("ran", shared.found);
}

std::string map(std::istream& in) {
  const Word address = number(in);
  const Word size = number(in);
  void* const want = memoryAt(address);
  void* const got = mmap(want, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got != want) {
    std::ostringstream answer;
    answer << "error: cannot map " << std::hex << size << " bytes at " << address << ": "
           << std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): one thread
    return answer.str();
  }
  return "ok";
}

std::string write(std::istream& in) {
  const Word address = number(in);
  std::string hex;
  in >> hex;
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  std::memcpy(memoryAt(address), bytes.data(), bytes.size());
  return "ok";
}

std::string read(std::istream& in) {
  const Word address = number(in);
  std::vector<unsigned char> bytes(number(in));
  std::memcpy(bytes.data(), memoryAt(address), bytes.size());
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4U];
    hex += kDigits[byte & 15U];
  }
  return hex;
}

}  // namespace

int main() {
  if (!installHandlers()) {
    std::cerr << "native_x86: cannot install the signal handlers\n";
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "map") {
      std::cout << map(in) << std::endl;
    } else if (command == "write") {
      std::cout << write(in) << std::endl;
    } else if (command == "read") {
      std::cout << read(in) << std::endl;
    } else if (command == "step") {
      std::cout << step(in) << std::endl;
    } else {
      std::cout << "error: no command " << command << std::endl;
    }
  }
  return 0;
}
