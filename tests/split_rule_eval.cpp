// Prints computeSplit's answer for the five integers on its command line, as
// gorvi writes it: "-1", or the pair. The proof runs its counterexamples
// through it, to show that a difference it found is real.
#include <array>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <memory>
#include <span>
#include <string_view>

#include "split_rule.h"

int main(int argc, char** argv) {
  const std::span<char*> arguments(argv, static_cast<std::size_t>(argc));
  std::array<std::int32_t, 5> values{};
  if (arguments.size() != values.size() + 1) {
    std::cerr << "usage: split_rule_eval firstLow firstHigh secondLow secondHigh divisor\n";
    return 2;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string_view text = arguments[i + 1];
    const auto [stop, error] =
        std::from_chars(text.data(), std::to_address(text.end()), values.at(i));
    if (error != std::errc{} || stop != std::to_address(text.end())) {
      std::cerr << "not a 32-bit integer: " << text << '\n';
      return 2;
    }
  }
  const SplitAnswer answer = computeSplit(values[0], values[1], values[2], values[3], values[4]);
  if (answer) {
    std::cout << answer->first << ' ' << answer->second << '\n';
  } else {
    std::cout << -1 << '\n';
  }
  return 0;
}
