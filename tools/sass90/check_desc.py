#!/usr/bin/env python3
"""Usage: check_desc.py DESC_DIR [CUBIN_OR_DIR ...] [--inventory INVENTORY.json] [--top N]

Self-check of the readable description source (isa/sass/sm_90) without the library's decoder:

  - structure: unique class names, none naming an unnamed value, 13-bit opcode keys, known
    fragments, tables and enumerations;
  - fields: every operand, sub-operand, constraint and modifier that owns bits has ranges inside
    the word, apart from the opcode key; no bit belongs to two fields of a class (the fields of one
    field-table lookup share theirs); a scaled field has a power-of-two scale;
  - the names that the instrumentation builds with: the required classes and their operands,
    constraints and modifiers;
  - real code (the cubins given): each word is tried against the classes of its opcode key in
    decoding order (classes without "alternative" first); a class takes the word when all its
    constant fields match, and the word then re-encodes bit for bit only when it has no set bit
    outside the key, the fields and the constants. Reports the share of the words whose key the
    description covers, the share taken and re-encodable, and the largest uncovered keys.

Exit status 1 when a check fails.
"""
import argparse
import collections
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desc_source as D  # noqa: E402
import sass90lib as L  # noqa: E402

COMMON_MODIFIERS = ("batch_t", "pm_pred", "req_bit_set", "usched_info")
LOAD_MODIFIERS = COMMON_MODIFIERS + ("dst_wr_sb", "src_rel_sb")

# What the instrumentation's recipes set, by class: operand or constraint paths of the source.
REQUIRED = {
    "bra__CONV_DIV": ["Pg", "Pg@not", "Pp", "Pp@not", "sImm", "Opcode/depth", "Opcode/cond"],
    "shl__RuIR_RIR": ["Pg", "Ra", "Sb", "Rd", "Opcode/cw", "Ra/reuse_src_a"],
    "cs2r_": ["Pg", "Pg@not", "Rd", "SRa", "Opcode/sz"],
    "s2r_": ["Pg", "Pg@not", "Rd", "SRa"],
    "s2ur_": ["UPg", "UPg@not", "URd", "SRa"],
    "uldc_const__RCR": ["UPg", "UPg@not", "URd", "Sa/c_first/Sa_bank", "Sa/c_second/Sa_addr", "Opcode/sz"],
    "ldc__RaNonRZ": ["Pg", "Pg@not", "Rd", "Sa/c_first/Sa_bank", "Sa/c_second/Ra", "Sa/c_second/Ra_offset",
                     "Opcode/sz", "Opcode/ad"],
    "uimad_x__URURUR_URURUR": ["UPg", "UPg@not", "URd", "URa", "URb", "URc", "UPp", "UPp@not", "URc@invert",
                               "Opcode/fmt", "Opcode/X"],
    "imad_x__RUR_RUR": ["Pg", "Pg@not", "Rd", "Ra", "URb", "Rc", "Pp", "Pp@not", "Rc@invert", "Opcode/fmt",
                        "Opcode/X", "Ra/reuse_src_a", "Rc/reuse_src_c"],
    "iadd_noimm__RRR_RRR": ["Pg", "Pg@not", "Pu", "Rd", "Ra", "Ra@negate", "Rb", "Rb@negate", "Ra/reuse_src_a",
                            "Rb/reuse_src_b"],
    "iadd_noimm__RUR_RUR": ["Pg", "Pg@not", "Pu", "Rd", "Ra", "Ra@negate", "URb", "URb@negate"],
    "lea_lo_noimm__RRR_RRR": ["Pg", "Pg@not", "Pu", "Ra", "Ra@negate", "Rd", "Rb", "Rb@negate", "scaleU5",
                              "Opcode/hilo", "Ra/reuse_src_a", "Rb/reuse_src_b"],
    "lea_lo_noimm__RUR_RUR": ["Pg", "Pg@not", "Pu", "Ra", "Ra@negate", "Rd", "URb", "URb@negate", "scaleU5",
                              "Opcode/hilo"],
    "stg__DESC_R": ["Pg", "Pg@not", "Rb", "memoryDescriptor/desc_first/URa", "memoryDescriptor/desc_second/Ra",
                    "memoryDescriptor/desc_second/Ra_offset", "Opcode/sz"],
}
LOADS = ("s2r_", "s2ur_", "ldc__RaNonRZ", "stg__DESC_R")


class Checker:
    def __init__(self, src):
        self.src = src
        self.errors = []

    def err(self, msg):
        self.errors.append(msg)

    def field_layout(self, c):
        """(bit -> owner, constant list [(bits, value)], covered mask) of a class."""
        owner = {}
        name = c.get("class")
        groups = {}
        for path, node, role in D.leaves(c):
            if "bits" not in node:
                continue
            bits = D.bits_of_ranges(node["bits"])
            if not bits or min(bits) < 0 or max(bits) > 127:
                self.err("%s: %s has bits outside the word" % (name, path))
                continue
            comb = node.get("combined")
            if comb:
                key = (comb["table"], comb.get("entry", 0))
                if key in groups:
                    if groups[key] != bits:
                        self.err("%s: %s does not share the ranges of its table lookup" % (name, path))
                    continue
                groups[key] = bits
                if comb["table"] not in self.src["common"].get("tables", {}):
                    self.err("%s: %s names unknown table %s" % (name, path, comb["table"]))
            if len(bits) > 64:
                self.err("%s: %s is wider than 64 bits" % (name, path))
            default = node.get("default")
            if D.is_kept(node) and default is not None and \
                    (not isinstance(default, int) or default < 0 or default >> len(bits)):
                self.err("%s: %s has default %r, no value of its bits" % (name, path, default))
            scale = node.get("scale")
            if scale is not None and (scale <= 0 or scale & (scale - 1)):
                self.err("%s: %s has scale %s, not a power of two" % (name, path, scale))
            if node.get("signed") and scale is None:
                self.err("%s: %s is signed but not a scaled field (no sign extension)" % (name, path))
            t = node.get("type", "")
            if role in ("constraint", "modifier") and t and not t.startswith("/") \
                    and t.split("(")[0] not in self.src["enums"]:
                self.err("%s: %s names unknown enumeration %s" % (name, path, t))
            for b in bits:
                if b in KEY:
                    self.err("%s: %s overlaps the opcode key at bit %d" % (name, path, b))
                if b in owner:
                    self.err("%s: bit %d belongs to %s and %s" % (name, b, owner[b], path))
                owner[b] = path
        consts = []
        for k in c.get("constants", []):
            bits = D.bits_of_ranges(k["bits"])
            if len(bits) > 64:
                self.err("%s: constant %s is wider than 64 bits" % (name, k["name"]))
            if k["value"] >> len(bits):
                self.err("%s: constant %s value %#x is wider than its bits" % (name, k["name"], k["value"]))
            for b in bits:
                if b in owner or b in KEY:
                    self.err("%s: constant %s bit %d also belongs to %s" % (name, k["name"], b, owner.get(b, "the key")))
                owner[b] = "const:" + k["name"]
            consts.append((k["bits"], k["value"]))
        mask = 0
        for b in list(owner) + sorted(KEY):
            mask |= 1 << b
        # A bit that nothing owns would be dropped when a decoded word is written again.
        free = [b for b in range(128) if not mask >> b & 1]
        if free:
            self.err("%s: bits %s belong to no field or constant" % (name, ", ".join(map(str, free))))
        return owner, consts, mask

    def check_structure(self):
        names = collections.Counter(c.get("class") for c in self.src["classes"])
        for n, k in names.items():
            if k > 1:
                self.err("class %s is defined %d times" % (n, k))
        for c in self.src["classes"]:
            # A listing shows the class name up to "__" as the mnemonic: a value the reference has
            # no name for ("???0") would show there whatever the word's own modifiers are.
            if "???" in c["class"].split("__")[0]:
                self.err("%s: an unnamed value in the class name, which listings show" % c["class"])
            if D.opcode_of(c) >> 13:
                self.err("%s: opcode key %s is wider than 13 bits" % (c["class"], c["opcode"]))
            ops = [o["name"] for o in c.get("operands", [])]
            mods = [m["name"] for m in c.get("modifiers", [])]
            for lst, what in ((ops, "operand"), (mods, "modifier")):
                for n, k in collections.Counter(lst).items():
                    if k > 1:
                        self.err("%s: %s %s listed %d times" % (c["class"], what, n, k))
            if "Opcode" not in ops:
                self.err("%s: no Opcode operand" % c["class"])
            # The library files every field under the name of what it holds.
            field_names = collections.Counter(n["name"] for _, n, _ in D.leaves(c) if "bits" in n)
            field_names.update(k["name"] for k in c.get("constants", []))
            for n, k in field_names.items():
                if k > 1:
                    self.err("%s: %d fields are named %s" % (c["class"], k, n))
        for tname, t in self.src["common"].get("tables", {}).items():
            n = len(t["params"])
            seen = set()
            for keys, val in t["mappings"]:
                if len(keys) != n:
                    self.err("table %s: mapping %s has %d keys, not %d" % (tname, keys, len(keys), n))
                if tuple(keys) in seen:
                    self.err("table %s: tuple %s mapped twice" % (tname, keys))
                seen.add(tuple(keys))
        meta = self.src["arch"]["metadata"]
        if meta.get("instruction_size") != 16:
            self.err("instruction_size must be 16")

    def check_enums_used(self):
        used = set()
        for c in self.src["classes"]:
            for _, node, role in D.leaves(c):
                t = node.get("type", "")
                # An operand may name an enumeration as its type too (a texture's dimension).
                if t and not t.startswith("/"):
                    used.add(t.split("(")[0])
                if "names" in node:
                    used.add(node["names"])
        for name in self.src["enums"]:
            if name not in used:
                self.err("enumeration %s is used by no class" % name)

    def check_required(self):
        by_name = {c["class"]: c for c in self.src["classes"]}
        for cname, paths in REQUIRED.items():
            c = by_name.get(cname)
            if c is None:
                self.err("required class %s is missing" % cname)
                continue
            have = {p for p, _, _ in D.leaves(c)}
            for p in paths:
                if p not in have:
                    self.err("required class %s lacks %s" % (cname, p))
            need = LOAD_MODIFIERS if cname in LOADS else COMMON_MODIFIERS
            for m in need:
                if m not in have:
                    self.err("required class %s lacks modifier %s" % (cname, m))

    def check_corpus(self, words, top):
        """words: Counter of word -> how often it occurs."""
        layouts = {}
        by_key = collections.defaultdict(list)
        for c in self.src["classes"]:
            layouts[c["class"]] = self.field_layout(c)
            by_key[D.opcode_of(c)].append(c)
        for k in by_key:
            by_key[k].sort(key=lambda c: bool(c.get("alternative")))
        total = covered_key = taken = 0
        missing = collections.Counter()
        refused = collections.Counter()
        leftover = collections.Counter()
        per_class = collections.Counter()
        codecs = {}
        for w, n in words.items():
            total += n
            k = L.opcode_key(w)
            cands = by_key.get(k)
            if not cands:
                missing[k] += n
                continue
            covered_key += n
            chosen = None
            for c in cands:
                _, consts, mask = layouts[c["class"]]
                if all(field_value(w, bits) == v for bits, v in consts):
                    chosen = (c, mask)
                    break
            if chosen is None:
                refused[k] += n
                continue
            c, mask = chosen
            extra = w & ~mask
            if extra:
                leftover[(c["class"], extra)] += n
                continue
            codec = codecs.setdefault(c["class"], D.Codec(self.src, c))
            try:
                again = codec.encode(codec.decode(w))
            except ValueError as e:
                self.err("%s: %s: %s" % (c["class"], L.hexword(w), e))
                continue
            if again != w:
                self.err("%s: %s re-encodes as %s" % (c["class"], L.hexword(w), L.hexword(again)))
                continue
            taken += n
            per_class[c["class"]] += n
        print("corpus: %d words; opcode key described: %d (%.1f%%); decoded and re-encodable: %d (%.1f%%)"
              % (total, covered_key, 100.0 * covered_key / max(total, 1), taken, 100.0 * taken / max(total, 1)))
        for cname, n in per_class.most_common():
            print("  %-28s %6d" % (cname, n))
        for k, n in refused.most_common():
            self.err("%d words of key 0x%04x match no class's constants" % (n, k))
        for (cname, extra), n in leftover.most_common(20):
            self.err("%d words of %s have bits outside its fields: %#x" % (n, cname, extra))
        if missing:
            print("keys without a class (largest first): " +
                  ", ".join("0x%04x x%d" % kv for kv in missing.most_common(top)))


KEY = set(L.key_bits())


def field_value(w, ranges):
    """Value of a constant field, read as the decoder reads it (descending range order)."""
    v = 0
    shift = 0
    for lo, hi in sorted(((min(a, b), max(a, b)) for a, b in ranges), reverse=True):
        v |= L.bits_of(w, lo, hi) << shift
        shift += hi - lo + 1
    return v


def readable_mnemonic(class_name):
    head = class_name.split("__")[0].rstrip("_")
    return head.split("_")[0].upper()


def check_texts(src, inventory_path):
    """Mnemonic and modifier agreement with the reference's texts of an inventory's words: the
    class's mnemonic and the labels of its Opcode constraints against the printed ones."""
    with open(inventory_path) as f:
        rows = [r for r in json.load(f)["words"] if r["text"]]
    by_key = collections.defaultdict(list)
    for c in src["classes"]:
        by_key[D.opcode_of(c)].append(c)
    codecs = {}
    total = mn_ok = mods_ok = 0
    bad = collections.Counter()
    for r in rows:
        w = L.parse_word(r["word"])
        cands = sorted(by_key.get(L.opcode_key(w), []), key=lambda c: bool(c.get("alternative")))
        chosen = None
        for c in cands:
            if all(field_value(w, k["bits"]) == k["value"] for k in c.get("constants", [])):
                chosen = c
                break
        if chosen is None:
            continue
        codec = codecs.setdefault(chosen["class"], D.Codec(src, chosen))
        try:
            vals = codec.decode(w)
        except ValueError:
            continue
        _, mn, mods, _ = L.split_text(r["text"].split("?PM")[0].strip())
        total += r["count"]
        if readable_mnemonic(chosen["class"]) == mn:
            mn_ok += r["count"]
        labels = []
        for k in next(o for o in chosen["operands"] if o["name"] == "Opcode").get("constraints", []):
            lab = src["enums"].get(k.get("type", "").split("(")[0], {}).get(str(vals.get("Opcode/" + k["name"], 0)))
            if lab:
                labels += lab.split(".")
        # Modifiers that every word of a class prints are qualifiers of its name (imad_wide__...).
        quals = [q.upper() for q in chosen["class"].split("__")[0].rstrip("_").split("_")[1:]]
        if sorted(labels) == sorted(mods) or sorted(labels + quals) == sorted(mods):
            mods_ok += r["count"]
        else:
            bad[chosen["class"]] += r["count"]
    print("texts: %d words with reference syntax; mnemonic agrees: %.1f%%; modifiers agree: %.1f%%"
          % (total, 100.0 * mn_ok / max(total, 1), 100.0 * mods_ok / max(total, 1)))
    if bad:
        print("  modifier disagreements by class: " + ", ".join("%s x%d" % kv for kv in bad.most_common(12)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("desc_dir")
    ap.add_argument("cubins", nargs="*")
    ap.add_argument("--top", type=int, default=25, help="how many uncovered keys to list")
    ap.add_argument("--inventory", help="check the words of an inventory.py file (each counted as often as seen)")
    ap.add_argument("--texts", action="store_true",
                    help="with --inventory: compare mnemonics and modifiers with the reference's texts")
    a = ap.parse_args()
    try:
        src = D.load(a.desc_dir)
    except D.SourceError as e:
        sys.exit("error: %s" % e)
    ck = Checker(src)
    ck.check_structure()
    for c in src["classes"]:
        ck.field_layout(c)
    ck.check_required()
    ck.check_enums_used()
    if a.cubins or a.inventory:
        words = collections.Counter(w for _, _, _, w in L.load_corpus_words(a.cubins))
        if a.inventory:
            with open(a.inventory) as f:
                for r in json.load(f)["words"]:
                    words[L.parse_word(r["word"])] += r["count"]
        ck.check_corpus(words, a.top)
    if a.texts and a.inventory:
        check_texts(src, a.inventory)
    print("%d classes, %d enumerations, %d special registers" %
          (len(src["classes"]), len(src["enums"]), len(src["special_registers"])))
    seen = set()
    for e in ck.errors:
        if e not in seen:
            seen.add(e)
            print("error: " + e)
    sys.exit(1 if ck.errors else 0)


if __name__ == "__main__":
    main()
