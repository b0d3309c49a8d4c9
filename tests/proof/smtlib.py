"""A question for the solvers, written as SMT-LIB 2 from z3's formula tree:
for a second solver, which must read exactly the formula the proof states.

Nothing is taken from z3's own text: each node of the tree is written by
its kind, from the table below, so that z3's private operators (which its
simplifier makes, and which nothing here asks for) stop the writer instead
of passing through. A subterm met more than once is written once, as a
define-fun, so that the text keeps the sharing of the tree. The logic is
the one the question needs: quantifier-free bit-vectors, with
uninterpreted functions where it has them, integer arithmetic (linear or
not), or ALL where bit-vectors and integers meet.

Names are written faithfully: each declaration is z3's own (two different
declarations with one name, which z3 keeps apart and SMT-LIB could not,
are refused), and every declared name is written as a quoted symbol with
the prefix "v:", which no SMT-LIB word or predefined symbol has, so that
no name is read as one (true, not, bvadd, ite): quoting alone would not
do, since |true| is the symbol true. A name that cannot be quoted (empty,
or holding | or \\) is refused, as is a sort SMT-LIB's logics here have no
word for (a real number).
"""

from __future__ import annotations

from typing import Any, Dict, List, Sequence, Set, Tuple

import z3

from machine import ProofError, Term


# A z3 sort: z3 has no type information.
Sort = Any


class Unwritable(ProofError):
    """A formula with something SMT-LIB 2 has no word for here."""


# z3's kinds that are one SMT-LIB function each, by name.
NAMES = {
    z3.Z3_OP_EQ: "=", z3.Z3_OP_DISTINCT: "distinct", z3.Z3_OP_ITE: "ite", z3.Z3_OP_AND: "and", z3.Z3_OP_OR: "or",
    z3.Z3_OP_IFF: "=", z3.Z3_OP_XOR: "xor", z3.Z3_OP_NOT: "not", z3.Z3_OP_IMPLIES: "=>",
    z3.Z3_OP_LE: "<=", z3.Z3_OP_GE: ">=", z3.Z3_OP_LT: "<", z3.Z3_OP_GT: ">", z3.Z3_OP_ADD: "+",
    z3.Z3_OP_SUB: "-", z3.Z3_OP_UMINUS: "-", z3.Z3_OP_MUL: "*", z3.Z3_OP_IDIV: "div", z3.Z3_OP_MOD: "mod",
    z3.Z3_OP_BNEG: "bvneg", z3.Z3_OP_BADD: "bvadd", z3.Z3_OP_BSUB: "bvsub", z3.Z3_OP_BMUL: "bvmul",
    z3.Z3_OP_BSDIV: "bvsdiv", z3.Z3_OP_BUDIV: "bvudiv", z3.Z3_OP_BSREM: "bvsrem", z3.Z3_OP_BUREM: "bvurem",
    z3.Z3_OP_BSMOD: "bvsmod", z3.Z3_OP_ULEQ: "bvule", z3.Z3_OP_SLEQ: "bvsle", z3.Z3_OP_UGEQ: "bvuge",
    z3.Z3_OP_SGEQ: "bvsge", z3.Z3_OP_ULT: "bvult", z3.Z3_OP_SLT: "bvslt", z3.Z3_OP_UGT: "bvugt",
    z3.Z3_OP_SGT: "bvsgt", z3.Z3_OP_BAND: "bvand", z3.Z3_OP_BOR: "bvor", z3.Z3_OP_BNOT: "bvnot",
    z3.Z3_OP_BXOR: "bvxor", z3.Z3_OP_BNAND: "bvnand", z3.Z3_OP_BNOR: "bvnor", z3.Z3_OP_BXNOR: "bvxnor",
    z3.Z3_OP_CONCAT: "concat", z3.Z3_OP_BSHL: "bvshl", z3.Z3_OP_BLSHR: "bvlshr", z3.Z3_OP_BASHR: "bvashr",
    z3.Z3_OP_BV2INT: "bv2nat",
}
# The kinds whose SMT-LIB function is indexed by the node's parameters.
INDEXED = {z3.Z3_OP_EXTRACT: "extract", z3.Z3_OP_SIGN_EXT: "sign_extend", z3.Z3_OP_ZERO_EXT: "zero_extend",
           z3.Z3_OP_INT2BV: "int2bv", z3.Z3_OP_REPEAT: "repeat"}


def sort_of(sort: Sort) -> str:
    if sort.kind() == z3.Z3_BOOL_SORT:
        return "Bool"
    if sort.kind() == z3.Z3_INT_SORT:
        return "Int"
    if sort.kind() == z3.Z3_BV_SORT:
        return "(_ BitVec %d)" % sort.size()
    raise Unwritable("a formula with the sort %s" % sort)


PREFIX = "v:"


def symbol(name: str) -> str:
    """A declared name as an SMT-LIB quoted symbol that no SMT-LIB word
    is: PREFIX and the name."""
    if not name or "|" in name or "\\" in name:
        raise Unwritable("a name SMT-LIB cannot write as a quoted symbol: %r" % name)
    return "|%s%s|" % (PREFIX, name)


class Writer:
    """The text of one question."""

    def __init__(self) -> None:
        self.written: Dict[int, str] = {}
        self.definitions: List[str] = []
        # Each declaration, by z3's id of it: its symbol and its text.
        self.declared: Dict[int, Tuple[str, str]] = {}
        self.owner: Dict[str, int] = {}  # name -> the declaration that has it
        # The declarations in the order the text first uses them (cvc5's
        # rewriting, and so its time, can depend on the order).
        self.order: List[int] = []
        self.uses: Dict[int, int] = {}
        self.features: Set[str] = set()
        self.count = 0

    def count_uses(self, roots: Sequence[Term]) -> None:
        """How often each subterm is met, and every declaration, before
        anything is written (so that a definition's name is none of
        them)."""
        pending = list(roots)
        while pending:
            term = pending.pop()
            key = term.get_id()
            self.uses[key] = self.uses.get(key, 0) + 1
            if self.uses[key] == 1 and z3.is_app(term):
                if term.decl().kind() == z3.Z3_OP_UNINTERPRETED:
                    self.declare(term.decl())
                pending.extend(term.children())

    def declare(self, decl: Term) -> None:
        """A declaration, keyed on z3's own: one name, one declaration."""
        key, name = decl.get_id(), decl.name()
        if self.owner.setdefault(name, key) != key:
            raise Unwritable("two different declarations are both named %s" % name)
        if key not in self.declared:
            domain = [sort_of(decl.domain(i)) for i in range(decl.arity())]
            for i in range(decl.arity()):
                self.note_sort(decl.domain(i))
            quoted = symbol(name)
            self.declared[key] = (quoted, "(declare-fun %s (%s) %s)" % (quoted, " ".join(domain),
                                                                        sort_of(decl.range())))

    def term(self, term: Term) -> str:
        key = term.get_id()
        if key in self.written:
            return self.written[key]
        text = self.node(term)
        if self.uses.get(key, 0) > 1 and z3.is_app(term) and term.num_args() > 0:
            self.count += 1
            name = "_t%d" % self.count  # no declared name: those all have the prefix
            self.definitions.append("(define-fun %s () %s %s)" % (name, sort_of(term.sort()), text))
            text = name
        self.written[key] = text
        return text

    def node(self, term: Term) -> str:
        if z3.is_quantifier(term) or not z3.is_app(term):
            raise Unwritable("a quantifier or a bound variable: %s" % term)
        sort = term.sort()
        self.note_sort(sort)
        kind = term.decl().kind()
        if kind == z3.Z3_OP_TRUE:
            return "true"
        if kind == z3.Z3_OP_FALSE:
            return "false"
        if kind == z3.Z3_OP_BNUM:
            return "(_ bv%d %d)" % (term.as_long(), sort.size())
        if kind == z3.Z3_OP_ANUM:
            value = term.as_long()
            return str(value) if value >= 0 else "(- %d)" % -value
        children = [self.term(child) for child in term.children()]
        if kind == z3.Z3_OP_UNINTERPRETED:
            return self.uninterpreted(term, children)
        if kind in (z3.Z3_OP_MUL, z3.Z3_OP_IDIV, z3.Z3_OP_MOD) and \
                sum(not z3.is_int_value(child) for child in term.children()) > 1:
            self.features.add("nonlinear")
        if kind in (z3.Z3_OP_BV2INT, z3.Z3_OP_INT2BV):
            self.features.add("bit-vectors and integers")
        if kind in NAMES:
            name = NAMES[kind]
        elif kind in INDEXED:
            name = "(_ %s %s)" % (INDEXED[kind], " ".join(str(p) for p in term.params()))
        else:
            raise Unwritable("z3's operator %s, which SMT-LIB 2 has no word for here" % term.decl().name())
        return "(%s %s)" % (name, " ".join(children)) if children else name

    def uninterpreted(self, term: Term, children: List[str]) -> str:
        decl = term.decl()
        name = self.declared[decl.get_id()][0]
        if decl.get_id() not in self.order:
            self.order.append(decl.get_id())
        if decl.arity():
            self.features.add("functions")
            return "(%s %s)" % (name, " ".join(children))
        return name

    def note_sort(self, sort: Sort) -> None:
        """Notes the theory a sort needs; a sort SMT-LIB's logics here have
        no word for (a real) stops the writer."""
        sort_of(sort)
        if sort.kind() == z3.Z3_BV_SORT:
            self.features.add("bit-vectors")
        elif sort.kind() == z3.Z3_INT_SORT:
            self.features.add("integers")

    def logic(self) -> str:
        """The smallest SMT-LIB logic that holds the question."""
        features = self.features
        if "bit-vectors and integers" in features or {"bit-vectors", "integers"} <= features:
            return "ALL"
        uf = "UF" if "functions" in features else ""
        if "integers" in features:
            return "QF_%s%sIA" % (uf, "N" if "nonlinear" in features else "L")
        if "bit-vectors" in features:
            return "QF_%sBV" % uf
        return "QF_UF"


def question(assertions: Sequence[Term]) -> Tuple[str, str]:
    """The SMT-LIB 2 text that asks whether the assertions can all hold,
    and its logic."""
    writer = Writer()
    writer.count_uses(assertions)
    asserted = ["(assert %s)" % writer.term(assertion) for assertion in assertions]
    logic = writer.logic()
    lines = (["(set-logic %s)" % logic] + [writer.declared[key][1] for key in writer.order] + writer.definitions
             + asserted)
    return "\n".join(lines + ["(check-sat)", "(exit)"]) + "\n", logic
