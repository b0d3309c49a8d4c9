#!/usr/bin/env bash
# gorvi.in as text: white space, signs, digits, bad and binary input, and the
# answer line written for each, byte for byte.
#
# Usage: text.sh [--crlf] [EMULATOR...] PROGRAM
# shellcheck source=tests/program/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# name | gorvi.in (printf format) | expected answer line. An empty answer
# means gorvi.out is left empty: no answer was computed.
text_cases=(
  'one-line|1 2 3 4 5\n|1 4'
  'one-number-per-line-with-blank-lines-and-tabs|\n\t1\n\n2\t\n \n3\n\n\t4\n\n5\n|1 4'
  'crlf-line-ends|1\r\n2\r\n3\r\n4\r\n5\r\n|1 4'
  'every-white-space-kind|\v\f 1\t2\r3\n4\v\f5|1 4'
  'sixth-number-ignored|1 2 3 4 5\n99\n|1 4'
  'trailing-text-ignored|1 2 3 4 5 and then some words\n|1 4'
  'fifth-number-directly-followed-by-text|1 2 3 4 5x|1 4'
  'no-final-line-break|1 2 3 4 5|1 4'
  'leading-plus-sign|+1 2 3 4 5\n|1 4'
  'leading-zeros|001 0002 3 04 05\n|1 4'
  'no-pair|5 6 1 2 10\n|-1'
  'negative-values|-5 -1 -5 -1 3\n|-1'
  'negative-divisor|1 2 3 4 -5\n|1 4'
  'divisor-zero-with-zero-total|0 5 0 5 0\n|0 0'
  'divisor-zero-without-zero-total|1 5 0 5 0\n|-1'
  'sum-wraps|2147483647 2147483647 0 1 2\n|2147483647 1'
  'minimum-values|-2147483648 0 0 -2147483648 -1\n|-2147483648 0'
  'empty-file||'
  'white-space-only| \n\t\n|'
  'four-numbers|1 2 3 4\n|'
  'word-before-fifth|1 2 3 four 5\n|'
  'sign-without-digits|1 2 3 4 -\n|'
  'double-sign|1 2 3 4 --5\n|'
  'decimal-point-before-fifth|1 2.5 3 4 5\n|'
  'above-32-bits|1 2 3 4 2147483648\n|'
  'below-32-bits|-2147483649 2 3 4 5\n|'
  'far-above-32-bits|99999999999999999999 2 3 4 5\n|'
  'hexadecimal-prefix|0x1 2 3 4 5\n|'
  'nul-byte-first|\x001 2 3 4 5\n|'
  'nul-byte-after-fifth|1 2 3 4 5\x00\x00\n|1 4'
  'leading-zero-is-not-octal|0 10 0 10 08\n|6 10'
  'decimal-point-in-fifth-read-as-its-integer-part|0 10 0 10 7.5\n|4 10'
  'utf8-byte-order-mark|\357\273\2771 2 3 4 5\n|1 4'
  'utf8-byte-order-mark-crlf|\357\273\2770 10 0 10 7\r\n|4 10'
  'utf8-byte-order-mark-then-white-space|\357\273\277 \r\n\t1 2 3 4 5|1 4'
  'utf8-byte-order-mark-twice|\357\273\277\357\273\2771 2 3 4 5\n|'
  'first-two-bytes-of-a-byte-order-mark|\357\2731 2 3 4 5\n|'
  'first-byte-of-a-byte-order-mark|\3571 2 3 4 5\n|'
  'byte-order-mark-after-white-space| \357\273\2771 2 3 4 5\n|'
  'byte-order-mark-only|\357\273\277|'
  'utf16-text|\377\3761\x00 \x002\x00 \x003\x00 \x004\x00 \x005\x00|'
  'binary-garbage|\377\001\302\200\033[2J\177\n|'
)
for entry in "${text_cases[@]}"; do
  IFS='|' read -r name input expected <<<"$entry"
  begin "$name"
  write_input "$input"
  run_program
  finish "$expected"
done

begin huge-number-of-digits
write_input "1$(printf '%05000d' 0) 2 3 4 5\n"
run_program
finish ''

begin thousands-of-leading-zeros
write_input "$(printf '%05000d' 1) 2 3 4 5\n"
run_program
finish '1 4'

begin tens-of-megabytes-of-white-space
head -c 30000000 /dev/zero | tr '\0' ' ' >gorvi.in
printf '\n1 2 3 4 5\n' >>gorvi.in
run_program
finish '1 4'

# The command line is ignored.
begin arguments-ignored
write_input '1 2 3 4 5\n'
"${program[@]}" --help -v extra </dev/null >"$dir.stdout" 2>"$dir.stderr"
status=$?
finish '1 4'

harness_end
