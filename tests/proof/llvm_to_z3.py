"""Translates one function of a textual LLVM IR module into z3 terms: its
return value, and the conditions under which it has undefined behaviour,
both as functions of its integer arguments. It reads the IR of the clangs
that Debian 12 packages, 14 to 19: typed pointers (i8*) and opaque ones
(ptr), and the flags that newer releases put on instructions (or disjoint,
zext nneg, trunc nuw and nsw), each with its meaning.

Only the instructions and forms that split_rule.cpp's IR uses are handled;
anything else stops the translation with an error that names it. Nothing is
ever skipped.

Semantics, as LLVM's language reference gives them:
- Every integer value carries a poison flag. undef is treated as poison: that
  only ever makes more programs fail, never fewer, so a proof that passes
  with it passes with LLVM's weaker undef too.
- Poison spreads through arithmetic, comparisons, casts and bitwise
  operations; nsw and nuw make a result poison when it would wrap or lose
  bits; a shift by the width or more is poison; or disjoint is poison when
  its operands share a set bit, zext nneg when its operand is negative, and
  trunc nuw or nsw when the value does not fit the narrower type.
- Undefined behaviour: a branch or switch on poison; a remainder by zero,
  or by a poison divisor; the signed remainder of the minimum value by -1;
  any memory access that is not inside one object.
- Memory is the function's own allocas, one byte array each, with a poison
  flag per byte; loads and stores are byte-wise in the data layout's byte
  order, pointers are (alloca, constant offset), and bytes not yet stored, or
  outside an object's lifetime, are poison.
- Control flow must be acyclic. A block's condition of being reached is the
  disjunction over its incoming edges; a phi picks by the edge taken.
"""

from __future__ import annotations

import re
from typing import Callable, Dict, List, Optional, Sequence, Set, Tuple, Union

import z3

from machine import Term


class Untranslatable(Exception):
    """An instruction or form the translator does not handle."""


# --- Tokens and types --------------------------------------------------------

TOKEN = re.compile(
    r'\s*(%"[^"]*"|@"[^"]*"|[%@][-\w.$]+|<\{|\}>|c?"[^"]*"|[-\w.]+|[{}\[\]()<>,*=!#])')


def tokenize(text: str) -> List[str]:
    tokens = []
    position = 0
    text = text.rstrip()
    while position < len(text):
        match = TOKEN.match(text, position)
        if not match:
            raise Untranslatable("cannot read: " + text[position:])
        tokens.append(match.group(1))
        position = match.end()
    return tokens


def expect(tokens: List[str], wanted: str) -> None:
    """Takes the next token, which must be wanted."""
    if not tokens or tokens[0] != wanted:
        raise Untranslatable("expected %s, read %s" % (wanted, tokens[0] if tokens else "nothing"))
    tokens.pop(0)


class Int:
    def __init__(self, bits: int) -> None:
        self.bits = bits

    def __repr__(self) -> str:
        return "i%d" % self.bits


class Pointer:
    def __repr__(self) -> str:
        return "ptr"


class Struct:
    def __init__(self, fields: List[IRType], packed: bool) -> None:
        self.fields, self.packed = fields, packed


class Array:
    def __init__(self, count: int, element: IRType) -> None:
        self.count, self.element = count, element


IRType = Union[Int, Pointer, Struct, Array]


class Module:
    """The parts of a module that one function's translation needs."""

    def __init__(self, text: str) -> None:
        self.lines = text.splitlines()
        self.named_types: Dict[str, str] = {}
        self.little_endian = True
        self.int_alignment = {1: 1, 8: 1, 16: 2, 32: 4, 64: 4}
        for line in self.lines:
            if line.startswith("target datalayout"):
                layout = line.split('"')[1]
                for entry in layout.split("-"):
                    if entry in ("e", "E"):
                        self.little_endian = entry == "e"
                    match = re.fullmatch(r"i(\d+):(\d+)(:\d+)?", entry)
                    if match:
                        self.int_alignment[int(match.group(1))] = int(match.group(2)) // 8
            match = re.match(r'(%"[^"]*"|%[-\w.$]+) = type (.*)$', line)
            if match:
                self.named_types[match.group(1)] = match.group(2)

    def parse_type(self, tokens: List[str]) -> IRType:
        """Reads a type from the front of tokens (a list, consumed)."""
        token = tokens.pop(0)
        result: IRType
        if re.fullmatch(r"i\d+", token):
            result = Int(int(token[1:]))
        elif token in ("{", "<{"):
            fields = []
            closing = "}" if token == "{" else "}>"
            while tokens[0] != closing:
                fields.append(self.parse_type(tokens))
                if tokens[0] == ",":
                    tokens.pop(0)
            tokens.pop(0)
            result = Struct(fields, token == "<{")
        elif token == "[":
            count = int(tokens.pop(0))
            if tokens.pop(0) != "x":
                raise Untranslatable("array type")
            element = self.parse_type(tokens)
            if tokens.pop(0) != "]":
                raise Untranslatable("array type")
            result = Array(count, element)
        elif token.startswith("%"):
            if token not in self.named_types:
                raise Untranslatable("type " + token)
            result = self.parse_type(tokenize(self.named_types[token]))
        elif token == "ptr":
            result = Pointer()
        else:
            raise Untranslatable("type " + token)
        while tokens and tokens[0] == "*":
            tokens.pop(0)
            result = Pointer()
        return result

    def size(self, type_: IRType) -> int:
        if isinstance(type_, Int):
            return (type_.bits + 7) // 8
        if isinstance(type_, Array):
            return type_.count * self.size(type_.element)
        if isinstance(type_, Struct):
            _, size = self.layout(type_)
            return size
        raise Untranslatable("size of %r" % type_)

    def alignment(self, type_: IRType) -> int:
        if isinstance(type_, Int):
            return self.int_alignment.get(type_.bits, self.size(type_))
        if isinstance(type_, Array):
            return self.alignment(type_.element)
        if isinstance(type_, Struct):
            if type_.packed:
                return 1
            return max([self.alignment(field) for field in type_.fields] or [1])
        raise Untranslatable("alignment of %r" % type_)

    def layout(self, struct: Struct) -> Tuple[List[int], int]:
        """The offset of each field, and the size with the tail padding."""
        offsets, offset = [], 0
        for field in struct.fields:
            if not struct.packed:
                offset = -(-offset // self.alignment(field)) * self.alignment(field)
            offsets.append(offset)
            offset += self.size(field)
        alignment = self.alignment(struct)
        return offsets, -(-offset // alignment) * alignment


# --- Values ------------------------------------------------------------------


class Value:
    """An integer: its bits and whether it is poison."""

    def __init__(self, bits: Term, poison: Term) -> None:
        self.bits, self.poison = bits, poison


class Address:
    """A pointer into one alloca: its number and a constant offset."""

    def __init__(self, object_: int, offset: int) -> None:
        self.object, self.offset = object_, offset


class Aggregate:
    def __init__(self, fields: List[Operand]) -> None:
        self.fields = fields


Operand = Union[Value, Address, Aggregate]
# Each alloca's bytes, in order.
Memory = List[List[Value]]


def integer(operand: Operand) -> Value:
    """An operand that must be an integer."""
    if not isinstance(operand, Value):
        raise Untranslatable("%s where an integer is read" % type(operand).__name__)
    return operand


def pointer(operand: Operand) -> Address:
    """An operand that must be a pointer."""
    if not isinstance(operand, Address):
        raise Untranslatable("%s where a pointer is read" % type(operand).__name__)
    return operand


def aggregate(operand: Operand) -> Aggregate:
    """An operand that must be an aggregate."""
    if not isinstance(operand, Aggregate):
        raise Untranslatable("%s where an aggregate is read" % type(operand).__name__)
    return operand


def poison_byte() -> Value:
    return Value(z3.BitVecVal(0, 8), z3.BoolVal(True))


def constant(operand: Operand, what: str) -> int:
    """An integer operand that the IR writes as a constant (never poison),
    its value read as it stands: no simplifier decides it."""
    value = integer(operand)
    if not z3.is_bv_value(value.bits) or not z3.is_false(value.poison):
        raise Untranslatable("%s that is not a constant in the IR" % what)
    return int(value.bits.as_long())


def poison_of(type_: IRType) -> Union[Value, Aggregate]:
    if isinstance(type_, Int):
        return Value(z3.BitVecVal(0, type_.bits), z3.BoolVal(True))
    if isinstance(type_, Struct):
        return Aggregate([poison_of(field) for field in type_.fields])
    raise Untranslatable("poison of %r" % type_)


def merge(choices: Sequence[Tuple[Term, Operand]]) -> Operand:
    """One value from (condition, value) pairs, the last being the default."""
    result = choices[-1][1]
    for condition, value in reversed(choices[:-1]):
        if isinstance(value, Value):
            other = integer(result)
            result = Value(z3.If(condition, value.bits, other.bits), z3.If(condition, value.poison, other.poison))
        elif isinstance(value, Aggregate):
            result = Aggregate([merge([(condition, a), (True, b)])
                                for a, b in zip(value.fields, aggregate(result).fields)])
        else:
            raise Untranslatable("a phi or select of pointers")
    return result


# --- The function ------------------------------------------------------------


class Function:
    """The translation: `result` (a Value or an Aggregate) and `undefined`, a
    list of (what, condition) pairs, each a way the function has undefined
    behaviour."""

    def __init__(self, module: Module, name: str, arguments: Sequence[Term],
                 remainder: Callable[[Term, Term], Term] = z3.SRem) -> None:
        """remainder gives the signed remainder of two bit-vectors: z3's, or
        a function that stands for it (see srem)."""
        self.module = module
        self.remainder = remainder
        self.undefined: List[Tuple[str, Term]] = []
        self.values: Dict[str, Operand] = {}
        header, body = self.find(name)
        # The return type: what stands between "define" with its keywords
        # and the function's name.
        words = header[len("define "):header.index("@" + name)].split()
        while words and re.fullmatch(r"[a-z_]+", words[0]) and words[0] != "void":
            words.pop(0)
        self.return_type = " ".join(words)
        self.bind_arguments(header, name, arguments)
        self.blocks = self.split_blocks(body)
        self.run()

    def find(self, name: str) -> Tuple[str, List[str]]:
        lines = self.module.lines
        for index, line in enumerate(lines):
            if line.startswith("define ") and "@" + name + "(" in line:
                end = lines.index("}", index)
                return line, lines[index + 1:end]
        raise Untranslatable("no function @" + name)

    def bind_arguments(self, header: str, name: str, arguments: Sequence[Term]) -> None:
        opening = header.index("@" + name + "(") + len(name) + 2
        depth, closing = 1, opening
        while depth:
            depth += {"(": 1, ")": -1}.get(header[closing], 0)
            closing += 1
        parameters = [p.split() for p in header[opening:closing - 1].split(",")]
        if len(parameters) != len(arguments):
            raise Untranslatable("%d parameters" % len(parameters))
        for words, argument in zip(parameters, arguments):
            # noundef: the caller passes no poison, and no undef.
            if words[0] != "i%d" % argument.size() or "noundef" not in words:
                raise Untranslatable("parameter " + " ".join(words))
            self.values[words[-1]] = Value(argument, z3.BoolVal(False))
        numbered = [words[-1] for words in parameters if re.fullmatch(r"%\d+", words[-1])]
        self.entry = "%%%d" % len(numbered)

    def split_blocks(self, body: List[str]) -> Dict[str, List[str]]:
        """The instructions of each block, by label; a switch's cases, a
        line each in the text, are joined to the switch."""
        blocks: Dict[str, List[str]] = {self.entry: []}
        label = self.entry
        for line in body:
            line = line.split(";")[0].strip()
            match = re.fullmatch(r'("[^"]*"|[-\w.$]+):', line)
            if not line:
                continue
            if match:
                label = "%" + match.group(1)
                blocks[label] = []
            elif blocks[label] and blocks[label][-1].startswith("switch ") and \
                    not blocks[label][-1].endswith("]"):
                blocks[label][-1] += " " + line
            else:
                blocks[label].append(line)
        return blocks

    # Successors, read from each block's terminator.
    def successors(self, label: str) -> List[str]:
        tokens = tokenize(self.blocks[label][-1])
        return [tokens[i + 1] for i, token in enumerate(tokens)
                if token == "label" and i + 1 < len(tokens)]

    def topological_order(self) -> List[str]:
        seen: Set[str] = set()
        done: Set[str] = set()
        order: List[str] = []

        def visit(label: str) -> None:
            if label in done:
                return
            if label in seen:
                raise Untranslatable("a loop (through %s): only acyclic control flow is handled" % label)
            seen.add(label)
            for successor in self.successors(label):
                visit(successor)
            done.add(label)
            order.append(label)

        visit(self.entry)
        return list(reversed(order))

    def run(self) -> None:
        self.edges: Dict[Tuple[str, str], Term] = {}  # (from, to) -> condition of taking that edge
        self.reached: Dict[str, Term] = {}
        memory_at_end: Dict[str, Memory] = {}
        returns: List[Tuple[Term, Operand]] = []
        for label in self.topological_order():
            incoming = [(source, condition) for (source, target), condition in self.edges.items()
                        if target == label]
            if label == self.entry:
                self.reached[label] = z3.BoolVal(True)
                self.memory = []
            else:
                self.reached[label] = z3.Or([c for _, c in incoming])
                self.memory = self.merge_memory(incoming, memory_at_end)
            self.incoming = dict(incoming)
            self.label = label
            for line in self.blocks[label]:
                outcome = self.instruction(line)
                if outcome is not None:
                    returns.append((self.reached[label], outcome))
            memory_at_end[label] = self.memory
        if not returns:
            raise Untranslatable("no ret")
        self.result = merge(returns)

    @staticmethod
    def merge_memory(incoming: List[Tuple[str, Term]], memory_at_end: Dict[str, Memory]) -> Memory:
        """Each byte of each object as the edge taken into the block left it."""
        objects = [memory_at_end[source] for source, _ in incoming]
        return [[integer(merge([(condition, obj[number][i]) for (_, condition), obj in zip(incoming, objects)]))
                 for i in range(len(objects[0][number]))]
                for number in range(len(objects[0]))]

    def undefined_when(self, what: str, condition: Term) -> None:
        self.undefined.append(("%s (in block %s)" % (what, self.label),
                               z3.And(self.reached[self.label], condition)))

    # --- Operands ---

    def operand(self, type_: IRType, token: str) -> Operand:
        if token in self.values:
            return self.values[token]
        if isinstance(type_, Int):
            if token in ("undef", "poison"):
                return poison_of(type_)
            if token in ("true", "false"):
                return Value(z3.BitVecVal(int(token == "true"), 1), z3.BoolVal(False))
            if re.fullmatch(r"-?\d+", token):
                return Value(z3.BitVecVal(int(token), type_.bits), z3.BoolVal(False))
        if isinstance(type_, Struct) and token in ("undef", "poison"):
            return poison_of(type_)
        raise Untranslatable("operand %s of type %r" % (token, type_))

    def typed_operand(self, tokens: List[str]) -> Tuple[IRType, Operand]:
        """Reads 'type [attributes] value' from the front of tokens."""
        type_ = self.module.parse_type(tokens)
        while tokens[0] in ("noundef", "nonnull", "align", "dereferenceable"):
            attribute = tokens.pop(0)
            if attribute == "align":
                tokens.pop(0)  # N
            elif attribute == "dereferenceable":
                tokens[:3] = []  # ( N )
        return type_, self.operand(type_, tokens.pop(0))

    # --- Instructions ---

    def instruction(self, line: str) -> Optional[Operand]:
        # Metadata (", !tbaa !5"), attribute groups ("#4") and alignments are
        # hints to optimisers; they do not change what an instruction does.
        line = re.sub(r",\s*!\S+\s+!\d+", "", line)
        line = re.sub(r"\s#\d+", "", line)
        line = re.sub(r",\s*align \d+", "", line)
        tokens = tokenize(line)
        target = None
        if len(tokens) > 1 and tokens[1] == "=":
            target = tokens[0]
            tokens = tokens[2:]
        opcode = tokens.pop(0)
        handler = getattr(self, "op_" + opcode, None)
        if handler is None:
            raise Untranslatable("instruction '%s' in: %s" % (opcode, line))
        result = handler(tokens)
        if tokens:
            raise Untranslatable("'%s' left unread in: %s" % (" ".join(tokens), line))
        if opcode == "ret":
            return result
        if target is not None:
            self.values[target] = result
        return None

    def flags(self, tokens: List[str], allowed: Set[str]) -> Set[str]:
        found = set()
        while tokens[0] in ("nsw", "nuw", "exact", "inbounds", "volatile", "disjoint", "nneg"):
            flag = tokens.pop(0)
            if flag not in allowed:
                raise Untranslatable("flag " + flag)
            found.add(flag)
        return found

    def binary(self, tokens: List[str], allowed: Set[str]) -> Tuple[Set[str], Value, Value, int]:
        flags = self.flags(tokens, allowed)
        type_, left = self.typed_operand(tokens)
        expect(tokens, ",")
        right = self.operand(type_, tokens.pop(0))
        if not isinstance(type_, Int):
            raise Untranslatable("a binary operation on %r" % type_)
        return flags, integer(left), integer(right), type_.bits

    def op_add(self, tokens: List[str]) -> Optional[Operand]:
        flags, a, b, _ = self.binary(tokens, {"nsw", "nuw"})
        poison = z3.Or(a.poison, b.poison)
        if "nsw" in flags:
            poison = z3.Or(poison, z3.Not(z3.BVAddNoOverflow(a.bits, b.bits, True)),
                           z3.Not(z3.BVAddNoUnderflow(a.bits, b.bits)))
        if "nuw" in flags:
            poison = z3.Or(poison, z3.Not(z3.BVAddNoOverflow(a.bits, b.bits, False)))
        return Value(a.bits + b.bits, poison)

    def op_sub(self, tokens: List[str]) -> Optional[Operand]:
        flags, a, b, _ = self.binary(tokens, {"nsw", "nuw"})
        poison = z3.Or(a.poison, b.poison)
        if "nsw" in flags:
            poison = z3.Or(poison, z3.Not(z3.BVSubNoOverflow(a.bits, b.bits)),
                           z3.Not(z3.BVSubNoUnderflow(a.bits, b.bits, True)))
        if "nuw" in flags:
            poison = z3.Or(poison, z3.Not(z3.BVSubNoUnderflow(a.bits, b.bits, False)))
        return Value(a.bits - b.bits, poison)

    def op_srem(self, tokens: List[str]) -> Optional[Operand]:
        _, a, b, n = self.binary(tokens, set())
        self.undefined_when("remainder by a poison divisor", b.poison)
        self.undefined_when("remainder by zero", b.bits == 0)
        minimum = z3.BitVecVal(1 << (n - 1), n)
        self.undefined_when("remainder of the minimum by -1", z3.And(a.bits == minimum, b.bits == -1))
        return Value(self.remainder(a.bits, b.bits), a.poison)

    def bitwise(self, tokens: List[str], operation: Callable[[Term, Term], Term]) -> Value:
        _, a, b, _ = self.binary(tokens, set())
        return Value(operation(a.bits, b.bits), z3.Or(a.poison, b.poison))

    def op_and(self, tokens: List[str]) -> Optional[Operand]:
        return self.bitwise(tokens, lambda a, b: a & b)

    def op_or(self, tokens: List[str]) -> Optional[Operand]:
        flags, a, b, _ = self.binary(tokens, {"disjoint"})
        poison = z3.Or(a.poison, b.poison)
        if "disjoint" in flags:
            poison = z3.Or(poison, a.bits & b.bits != 0)
        return Value(a.bits | b.bits, poison)

    def op_shl(self, tokens: List[str]) -> Optional[Operand]:
        flags, a, b, n = self.binary(tokens, {"nsw", "nuw"})
        result = a.bits << b.bits
        poison = z3.Or(a.poison, b.poison, z3.UGE(b.bits, n))
        if "nuw" in flags:
            poison = z3.Or(poison, z3.LShR(result, b.bits) != a.bits)
        if "nsw" in flags:
            poison = z3.Or(poison, result >> b.bits != a.bits)
        return Value(result, poison)

    def op_icmp(self, tokens: List[str]) -> Optional[Operand]:
        predicate = tokens.pop(0)
        type_, left = self.typed_operand(tokens)
        expect(tokens, ",")
        a, b = integer(left), integer(self.operand(type_, tokens.pop(0)))
        if not isinstance(type_, Int):
            raise Untranslatable("icmp of %r" % type_)
        x, y = a.bits, b.bits
        compare = {
            "eq": x == y, "ne": x != y, "slt": x < y, "sle": x <= y, "sgt": x > y, "sge": x >= y,
            "ult": z3.ULT(x, y), "ule": z3.ULE(x, y), "ugt": z3.UGT(x, y), "uge": z3.UGE(x, y),
        }
        if predicate not in compare:
            raise Untranslatable("icmp " + predicate)
        return Value(z3.If(compare[predicate], z3.BitVecVal(1, 1), z3.BitVecVal(0, 1)),
                     z3.Or(a.poison, b.poison))

    def cast(self, tokens: List[str], operation: Optional[Callable[[Term, int, int], Term]],
             allowed: Sequence[str] = (), poison_when: Optional[Dict[str, Callable[[Term, Term], Term]]] = None
             ) -> Operand:
        flags = self.flags(tokens, set(allowed))
        type_, operand = self.typed_operand(tokens)
        if tokens.pop(0) != "to":
            raise Untranslatable("cast")
        to = self.module.parse_type(tokens)
        if isinstance(type_, Pointer) and isinstance(to, Pointer) and operation is None:
            return pointer(operand)  # bitcast between pointer types
        if not isinstance(type_, Int) or not isinstance(to, Int) or operation is None:
            raise Untranslatable("cast from %r to %r" % (type_, to))
        a = integer(operand)
        result = operation(a.bits, type_.bits, to.bits)
        poison = a.poison
        for flag in flags:
            poison = z3.Or(poison, (poison_when or {})[flag](a.bits, result))
        return Value(result, poison)

    def op_zext(self, tokens: List[str]) -> Optional[Operand]:
        # nneg: the operand is not negative, else the result is poison.
        return self.cast(tokens, lambda x, n, m: z3.ZeroExt(m - n, x), ("nneg",),
                         {"nneg": lambda x, result: x < 0})

    def op_trunc(self, tokens: List[str]) -> Optional[Operand]:
        # nuw and nsw: no set bit, or no bit other than the sign, is dropped.
        return self.cast(tokens, lambda x, n, m: z3.Extract(m - 1, 0, x), ("nuw", "nsw"),
                         {"nuw": lambda x, result: z3.ZeroExt(x.size() - result.size(), result) != x,
                          "nsw": lambda x, result: z3.SignExt(x.size() - result.size(), result) != x})

    def op_bitcast(self, tokens: List[str]) -> Optional[Operand]:
        return self.cast(tokens, None)

    def op_select(self, tokens: List[str]) -> Optional[Operand]:
        condition = integer(self.typed_operand(tokens)[1])
        expect(tokens, ",")
        _, a = self.typed_operand(tokens)
        expect(tokens, ",")
        _, b = self.typed_operand(tokens)
        chosen = merge([(condition.bits == 1, a), (True, b)])
        if isinstance(chosen, Value):
            return Value(chosen.bits, z3.Or(condition.poison, chosen.poison))
        raise Untranslatable("select of an aggregate")

    def op_phi(self, tokens: List[str]) -> Optional[Operand]:
        type_ = self.module.parse_type(tokens)
        choices = []
        while tokens:
            if tokens[0] == ",":
                tokens.pop(0)
            expect(tokens, "[")
            value = self.operand(type_, tokens.pop(0))
            expect(tokens, ",")
            source = tokens.pop(0)
            expect(tokens, "]")
            choices.append((self.incoming[source], value))
        if len(choices) != len(self.incoming):
            raise Untranslatable("a phi that does not name every incoming edge once")
        return merge(choices)

    def branch_on(self, condition: Value, what: str) -> None:
        self.undefined_when(what + " on poison", condition.poison)

    def add_edge(self, target: str, condition: Term) -> None:
        """An edge from this block, taken when it is reached and condition
        holds; two ways to one target make one edge."""
        key = (self.label, target)
        taken = z3.And(self.reached[self.label], condition)
        self.edges[key] = z3.Or(self.edges[key], taken) if key in self.edges else taken

    def op_br(self, tokens: List[str]) -> Optional[Operand]:
        if tokens[0] == "label":
            self.add_edge(tokens[1], z3.BoolVal(True))
            tokens[:2] = []
            return None
        condition = integer(self.typed_operand(tokens)[1])
        self.branch_on(condition, "branch")
        _, _, if_true, _, _, if_false = tokens
        tokens.clear()
        self.add_edge(if_true, condition.bits == 1)
        self.add_edge(if_false, condition.bits == 0)
        return None

    def op_switch(self, tokens: List[str]) -> Optional[Operand]:
        type_, operand = self.typed_operand(tokens)
        value = integer(operand)
        self.branch_on(value, "switch")
        _, _, default, opening = tokens[:4]
        cases = tokens[4:-1]  # i32 N , label %L, for each case
        if opening != "[" or tokens[-1] != "]" or len(cases) % 5:
            raise Untranslatable("switch " + " ".join(tokens))
        tokens.clear()
        matched = []
        for index in range(0, len(cases), 5):
            hit = value.bits == integer(self.operand(type_, cases[index + 1])).bits
            self.add_edge(cases[index + 4], hit)
            matched.append(hit)
        self.add_edge(default, z3.Not(z3.Or(matched)))
        return None

    def op_ret(self, tokens: List[str]) -> Optional[Operand]:
        _, value = self.typed_operand(tokens)
        return value

    def op_insertvalue(self, tokens: List[str]) -> Optional[Operand]:
        whole = aggregate(self.typed_operand(tokens)[1])
        expect(tokens, ",")
        _, element = self.typed_operand(tokens)
        expect(tokens, ",")
        index = int(tokens.pop(0))  # one index: a nested one is left unread
        fields = list(whole.fields)
        fields[index] = element
        return Aggregate(fields)

    def op_alloca(self, tokens: List[str]) -> Optional[Operand]:
        type_ = self.module.parse_type(tokens)
        if self.label != self.entry:
            raise Untranslatable("an alloca outside the entry block")
        size = self.module.size(type_)
        self.memory = self.memory + [[poison_byte()] * size]
        return Address(len(self.memory) - 1, 0)

    def op_getelementptr(self, tokens: List[str]) -> Optional[Operand]:
        if "inbounds" not in self.flags(tokens, {"inbounds"}):
            raise Untranslatable("getelementptr without inbounds")
        type_ = self.module.parse_type(tokens)
        expect(tokens, ",")
        address = pointer(self.typed_operand(tokens)[1])
        indices = []
        while tokens:
            expect(tokens, ",")
            self.module.parse_type(tokens)  # the index type
            token = tokens.pop(0)
            if not re.fullmatch(r"-?\d+", token):
                raise Untranslatable("getelementptr with a variable index")
            indices.append(int(token))
        offset = address.offset + indices[0] * self.module.size(type_)
        for index in indices[1:]:
            if isinstance(type_, Struct):
                offsets, _ = self.module.layout(type_)
                offset += offsets[index]
                type_ = type_.fields[index]
            elif isinstance(type_, Array):
                type_ = type_.element
                offset += index * self.module.size(type_)
            else:
                raise Untranslatable("getelementptr into %r" % type_)
        self.inside(address.object, offset, 0)
        return Address(address.object, offset)

    def inside(self, object_: int, offset: int, size: int) -> None:
        if offset < 0 or offset + size > len(self.memory[object_]):
            raise Untranslatable("an access outside its object (undefined behaviour on every path)")

    def to_bytes(self, value: Operand, type_: IRType) -> List[Value]:
        if isinstance(type_, Int):
            number = integer(value)
            size = self.module.size(type_)
            bits = z3.ZeroExt(size * 8 - type_.bits, number.bits) if size * 8 > type_.bits else number.bits
            pieces = [Value(z3.Extract(8 * i + 7, 8 * i, bits), number.poison) for i in range(size)]
            return pieces if self.module.little_endian else list(reversed(pieces))
        if isinstance(type_, Struct):
            offsets, size = self.module.layout(type_)
            result = [poison_byte()] * size
            for offset, field, field_type in zip(offsets, aggregate(value).fields, type_.fields):
                piece = self.to_bytes(field, field_type)
                result[offset:offset + len(piece)] = piece
            return result
        raise Untranslatable("storing %r" % type_)

    def from_bytes(self, pieces: List[Value], type_: IRType) -> Union[Value, Aggregate]:
        if isinstance(type_, Int):
            size = self.module.size(type_)
            ordered = pieces[:size] if self.module.little_endian else list(reversed(pieces[:size]))
            bits = z3.Concat(*[piece.bits for piece in reversed(ordered)]) if size > 1 else ordered[0].bits
            return Value(z3.Extract(type_.bits - 1, 0, bits), z3.Or([piece.poison for piece in ordered]))
        if isinstance(type_, Struct):
            offsets, _ = self.module.layout(type_)
            return Aggregate([self.from_bytes(pieces[offset:], field)
                              for offset, field in zip(offsets, type_.fields)])
        raise Untranslatable("loading %r" % type_)

    def read(self, address: Address, count: int) -> List[Value]:
        self.inside(address.object, address.offset, count)
        return self.memory[address.object][address.offset:address.offset + count]

    def write(self, address: Address, pieces: List[Value]) -> None:
        self.inside(address.object, address.offset, len(pieces))
        memory = [list(obj) for obj in self.memory]
        memory[address.object][address.offset:address.offset + len(pieces)] = pieces
        self.memory = memory

    def op_store(self, tokens: List[str]) -> Optional[Operand]:
        self.flags(tokens, set())
        type_, value = self.typed_operand(tokens)
        expect(tokens, ",")
        self.write(pointer(self.typed_operand(tokens)[1]), self.to_bytes(value, type_))
        return None

    def op_load(self, tokens: List[str]) -> Optional[Operand]:
        self.flags(tokens, set())
        type_ = self.module.parse_type(tokens)
        expect(tokens, ",")
        address = pointer(self.typed_operand(tokens)[1])
        return self.from_bytes(self.read(address, self.module.size(type_)), type_)

    def op_call(self, tokens: List[str]) -> Optional[Operand]:
        self.flags(tokens, set())
        if tokens[0] == "void":
            tokens.pop(0)
        else:
            self.module.parse_type(tokens)
        callee = tokens.pop(0)
        arguments = []
        expect(tokens, "(")
        while tokens[0] != ")":
            arguments.append(self.typed_operand(tokens)[1])
            if tokens[0] == ",":
                tokens.pop(0)
        expect(tokens, ")")
        # The lengths are constants in the IR, read as they stand: none is
        # decided by a simplifier (which would be one solver's word alone).
        if re.fullmatch(r"@llvm\.memcpy\.p0(i8)?\.p0(i8)?\.i(32|64)", callee):
            destination, source, length, volatile = arguments
            count = constant(length, "a memcpy length")
            if constant(volatile, "memcpy's volatile flag") != 0:
                raise Untranslatable("a volatile memcpy")
            into, out_of = pointer(destination), pointer(source)
            if into.object == out_of.object and abs(out_of.offset - into.offset) < count:
                raise Untranslatable("memcpy between overlapping bytes (undefined behaviour)")
            self.write(into, self.read(out_of, count))
        elif re.fullmatch(r"@llvm\.lifetime\.(start|end)\.p0(i8)?", callee):
            # Outside its lifetime an object holds poison.
            size, address = arguments
            self.write(pointer(address), [poison_byte()] * constant(size, "a lifetime marker's size"))
        else:
            raise Untranslatable("call of " + callee)
        return None
