/*
 * Turns an opcode word and an operand count into the list of forms that can still match. A lookup
 * first tries the stored lists; on a miss it filters the forms filed under the mnemonic and
 * resolves each survivor into name pointers, definition pointers and text offsets. The decoder
 * then walks that list, checking guards and operands. Candidates point into the forms and their
 * definitions without owning them, so those must outlive the entries used.
 */
#include "fenn/cuda_impl/assemble/ptx/form_memo.h"

#include "fenn/cuda_impl/assemble/ptx/instruction_def_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/match_cache.h"

namespace {

const PVOperandDef* definition_of(const std::map<std::string, PVOperandDef*>& map, const std::string& name) {
  auto found = map.find(name);
  return found != map.end() ? found->second : nullptr;
}

// Whether an operand of the definition is a memory address, whose text the decoder takes apart.
bool is_address(const PVOperandDef* def) { return def != nullptr && def->type == "ADDR"; }

// Whether every operand matcher has one sub-expression per capture group; a form where one
// has not never decodes a statement.
bool captures_agree(const PVInstructionDef_PTX& def) {
  for (const auto& matcher : def.list_operand_matchers) {
    // The decoder reads group k + 1 for sub-expression k, so the two counts must agree before a
    // form may become a candidate.
    if (matcher.regex.capture_count() != matcher.list_sub_regexes.size()) return false;
  }
  return true;
}

pv_ptx_form_candidate_t make_candidate(uint64_t set_serial, PVInstructionDef_PTX* def, std::string_view opcode_word,
                                       pv_ptx_match_cache_t& cache) {
  pv_ptx_form_candidate_t candidate;
  candidate.def = def;
  std::vector<std::string_view> groups;
  for (size_t index = 0; index < def->list_opcode_matchers.size(); ++index) {
    const auto& piece = def->list_opcode_matchers[index];
    if (piece.is_static) continue;
    if (!cache.match(set_serial, piece.regex, opcode_word, false, groups)) {
      if (!piece.is_optional) {
        // The modifiers gathered so far stay in the list: the decoder adds them, then reports this
        // piece's pattern and fails the statement.
        candidate.missing_piece = index;
        break;
      }
      continue;
    }
    const std::string_view value = groups.size() > 1 ? groups[1] : groups[0];
    pv_ptx_form_candidate_t::modifier_t modifier;
    modifier.name = &piece.var_name;
    modifier.def = definition_of(def->list_modifiers, piece.var_name);
    modifier.ptx_def = dynamic_cast<const PVOperandDef_PTX*>(modifier.def);
    modifier.is_address = is_address(modifier.def);
    // Kept as an offset, since the decoder reuses the word's buffer for its next statement: in
    // "ld.global.u32" a value "u32" gives begin 10, length 3. An empty value keeps 0 and 0, which
    // avoids subtracting a pointer that may not lie in the word.
    if (!value.empty()) {
      modifier.begin = static_cast<size_t>(value.data() - opcode_word.data());
      modifier.length = value.size();
    }
    candidate.list_modifiers.push_back(modifier);
  }
  for (const auto& matcher : def->list_operand_matchers) {
    candidate.list_whole_operands.push_back(matcher.pattern == "(.+?)");
    for (size_t k = 0; k < matcher.list_sub_regexes.size(); ++k) {
      pv_ptx_form_candidate_t::capture_t capture;
      capture.imm_or_reg = k < matcher.list_sub_patterns.size() &&
                           matcher.list_sub_patterns[k] == PVInstructionSet_PTX::pattern_imm_or_reg_text();
      if (k < matcher.list_sub_var_names.size()) {
        capture.name = &matcher.list_sub_var_names[k];
        capture.def = definition_of(def->list_operands, *capture.name);
        capture.ptx_def = dynamic_cast<const PVOperandDef_PTX*>(capture.def);
        capture.is_address = is_address(capture.def);
      }
      // Pushed even without a name, because the decoder indexes this flat list by its running
      // capture count: after a one-group operand, the second operand's groups are entries 1 and 2.
      candidate.list_captures.push_back(capture);
    }
  }
  // A guarded form without a predicate operand of its own keeps the guard under the
  // definition of its guard variable.
  candidate.guard_def = definition_of(def->list_operands, "predicate");
  if (candidate.guard_def == nullptr && !def->predicate_matcher.list_sub_var_names.empty()) {
    candidate.guard_def = definition_of(def->list_operands, def->predicate_matcher.list_sub_var_names.front());
  }
  candidate.guard_ptx_def = dynamic_cast<const PVOperandDef_PTX*>(candidate.guard_def);
  candidate.guard_is_address = is_address(candidate.guard_def);
  return candidate;
}

}  // namespace

pv_ptx_form_memo_t& pv_ptx_form_memo_t::of_thread() {
  thread_local pv_ptx_form_memo_t memo;
  return memo;
}

// The returned reference lasts until a later miss on this memo clears the full map, so a caller
// must finish with it before asking again.
const std::vector<pv_ptx_form_candidate_t>& pv_ptx_form_memo_t::candidates(uint64_t set_serial,
                                                                           uint64_t nb_forms_added,
                                                                           const forms_by_mnemonic_t& forms,
                                                                           std::string_view opcode_word,
                                                                           size_t nb_operands,
                                                                           pv_ptx_match_cache_t& cache) {
  // The three numbers take a fixed width ahead of the word, so different inputs cannot share a
  // key. A newly added form changes the count, which leaves older answers unreachable.
  const uint64_t words[] = {set_serial, nb_forms_added, nb_operands};
  _key.assign(reinterpret_cast<const char*>(words), sizeof(words));
  _key.append(opcode_word);
  auto found = _map_entries.find(_key);
  if (found != _map_entries.end()) return found->second;

  if (_map_entries.size() >= kMaxEntries) _map_entries.clear();
  std::vector<pv_ptx_form_candidate_t> list;
  // A word without a dot is its own mnemonic, as find then returns npos and substr keeps
  // everything.
  auto filed = forms.find(std::string(opcode_word.substr(0, opcode_word.find('.'))));
  const std::vector<PVInstructionDef_PTX*> none;
  for (PVInstructionDef_PTX* def : filed != forms.end() ? filed->second : none) {
    if (def->list_operand_matchers.size() != nb_operands || !captures_agree(*def)) continue;
    bool pass = true;
    for (const auto& piece : def->list_opcode_matchers) {
      // Only an optional variable piece may fail to match; a static piece must pass even when
      // marked optional.
      if ((piece.is_static || !piece.is_optional) && !cache.check(set_serial, piece.regex, opcode_word, false)) {
        pass = false;
        break;
      }
    }
    if (pass) list.push_back(make_candidate(set_serial, def, opcode_word, cache));
  }
  // An empty list is stored as well, so a word that fits no form is not searched again on each
  // statement.
  return _map_entries.emplace(_key, std::move(list)).first->second;
}
