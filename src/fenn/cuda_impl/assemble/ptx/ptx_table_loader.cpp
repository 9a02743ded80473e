// The PTX form table loader: one instruction form per entry of a JSON file, each with its
// operand definitions, compiled and filed under its mnemonic.
//
// The file is outside input: a file that cannot be read or is not a form table gives
// a report and a code, never an exception or the end of the process.

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/base/report.h"
#include "common/util/util_filesystem.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"

namespace {

using json = nlohmann::json;

// A shape error of the file, with the place where it was found.
struct form_table_error {
  std::string text;
};

// The values of a list the file may give as an array, an object (values in key order) or null.
std::vector<const json*> list_values(const json& value, const std::string& where) {
  std::vector<const json*> values;
  if (value.is_array() || value.is_object()) {
    for (const json& item : value) values.push_back(&item);
  } else if (!value.is_null()) {
    throw form_table_error{where + " is not a list"};
  }
  return values;
}

const std::string& string_member(const json& object, const char* key, const std::string& where) {
  static const json null_value;
  const json* member = &null_value;
  if (object.is_object()) {
    auto found = object.find(key);
    if (found != object.end()) member = &*found;
  } else if (!object.is_null()) {
    throw form_table_error{where + " is not an object"};
  }
  if (!member->is_string()) {
    throw form_table_error{where + ": member \"" + key + "\" must be a string, but is " + member->type_name()};
  }
  return member->get_ref<const std::string&>();
}

// A form table nests a few levels (entries, operand lists, operands). Deeper documents are
// refused while they are checked, before anything is built from them: a deep document took
// seconds and hundreds of megabytes to build and then failed for its shape.
constexpr int kMaxTableDepth = 64;

// Checks that the text is one JSON document nesting at most kMaxTableDepth levels, building nothing.
class bounded_document_check_t : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool too_deep = false;

 private:
  bool enter() {
    too_deep = ++_depth > kMaxTableDepth;
    return !too_deep;
  }
  bool leave() {
    --_depth;
    return true;
  }

  int _depth = 0;
};

// The SHA-256 digest of bytes in lowercase hexadecimal; empty when it cannot be computed.
std::string sha256_text(const std::vector<char>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0xf];
  }
  return text;
}

}  // namespace

pv_retval_t PVInstructionSet_PTX::__read_form_table(const std::string& path, const std::string& sha256,
                                                    std::vector<char>& bytes) {
  const pv_retval_t retval = PVUtilFileSystem::read_file_to_buffer(path, bytes, kMaxFormTableBytes);
  if (retval == PV_FAILED_INVALID_INPUT) {
    PV_ERROR_M("Failed to parse json file: %s, error: larger than %llu bytes, the most a form table holds\n",
               path.c_str(), static_cast<unsigned long long>(kMaxFormTableBytes));
    return retval;
  }
  if (retval != PV_SUCCESS) {
    PV_ERROR_M("Failed to open file: %s\n", path.c_str());
    return retval;
  }
  // An empty table has no data pointer to search (it fails the digest or the parse below).
  if (const void* nul = bytes.empty() ? nullptr : memchr(bytes.data(), 0, bytes.size()); nul != nullptr) {
    PV_ERROR_M("Failed to parse json file: %s, error: a NUL byte at offset %zu\n", path.c_str(),
               static_cast<size_t>(static_cast<const char*>(nul) - bytes.data()));
    return PV_FAILED_INVALID_INPUT;
  }
  if (!sha256.empty()) {
    const std::string digest = sha256_text(bytes);
    // Hexadecimal digits name the same digest in either case (a hand-edited meta.json, another
    // tool's output).
    const bool same = digest.size() == sha256.size() &&
                      std::equal(digest.begin(), digest.end(), sha256.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                      });
    if (!same) {
      PV_ERROR_M("Failed to load form table: %s, error: its SHA-256 digest is %s where meta.json gives %s: the "
                 "file is damaged\n",
                 path.c_str(), digest.c_str(), sha256.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
  }
  return PV_SUCCESS;
}

pv_retval_t PVInstructionSet_PTX::load_metadata_from_json_file(std::string path) {
  std::vector<char> bytes;
  const pv_retval_t retval = __read_form_table(path, "", bytes);
  return retval != PV_SUCCESS ? retval : __load_form_table(bytes, path);
}

pv_retval_t PVInstructionSet_PTX::__load_form_table(const std::vector<char>& bytes, const std::string& path) {
  // A file that is no JSON document, or one that nests too deep, loads no entry: it is checked
  // whole first, without building anything, and only a refused one is parsed again for the
  // parser's message.
  bounded_document_check_t check;
  if (!json::sax_parse(bytes.begin(), bytes.end(), &check)) {
    if (check.too_deep) {
      PV_ERROR_M("Failed to parse json file: %s, error: the table nests deeper than %d levels\n", path.c_str(),
                 kMaxTableDepth);
      return PV_FAILED_INVALID_INPUT;
    }
    try {
      json refused = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& error) {
      PV_ERROR_M("Failed to parse json file: %s, error: %s\n", path.c_str(), error.what());
      return PV_FAILED_INVALID_INPUT;
    }
  }
  // The entries of an array (the table's form) are loaded as the parser completes
  // each one and then dropped, so the document never stands whole in memory beside the
  // definitions made from it. Other document forms are loaded from the whole document.
  bool is_array = false;
  size_t index = 0;
  pv_retval_t retval = PV_SUCCESS;
  auto load_completed_entry = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0) {
      is_array = is_array || event == json::parse_event_t::array_start;
      return true;
    }
    if (!is_array || depth != 1) {
      return true;
    }
    if (retval != PV_SUCCESS) {
      return false;  // nothing after a failed entry is read
    }
    if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end ||
        event == json::parse_event_t::value) {
      retval = __load_entry(parsed, index++, path);
      return false;
    }
    return true;
  };
  json root;
  try {
    root = json::parse(bytes.begin(), bytes.end(), load_completed_entry);
  } catch (const json::exception& error) {
    PV_ERROR_M("Failed to parse json file: %s, error: %s\n", path.c_str(), error.what());
    return PV_FAILED_INVALID_INPUT;
  }
  if (is_array) {
    return retval;
  }
  return __load_entries(root, path);
}

pv_retval_t PVInstructionSet_PTX::__load_entries(const json& root, const std::string& path) {
  std::vector<const json*> entries;
  if (root.is_array() || root.is_object()) {
    for (const json& entry : root) entries.push_back(&entry);
  } else if (!root.is_null()) {
    entries.push_back(&root);
  }
  for (size_t index = 0; index < entries.size(); ++index) {
    pv_retval_t retval = __load_entry(*entries[index], index, path);
    if (retval != PV_SUCCESS) {
      return retval;
    }
  }
  return PV_SUCCESS;
}

pv_retval_t PVInstructionSet_PTX::__load_entry(const json& entry, size_t index, const std::string& path) {
  std::string where = "entry " + std::to_string(index);
  try {
    const std::string& name = string_member(entry, "name", where);
    const std::string& asm_template = string_member(entry, "asm", where);
    if (set_skip_instructions.count(name) != 0) return PV_SUCCESS;

    // Owned by the set from here on, whatever happens to the entry.
    auto* def = new PVInstructionDef_PTX(version, instruction_size);
    list_instruction_defs.push_back(def);
    def->name = name;
    def->readable_name = name;
    def->asm_template = asm_template;

    if (entry.is_object()) {
      auto operands = entry.find("operands");
      if (operands != entry.end() && operands->is_object()) {
        for (const auto& [key, access] : {std::pair{"outs", "w"}, std::pair{"ins", "r"}}) {
          auto list = operands->find(key);
          if (list == operands->end()) continue;
          std::string list_where = where + " (" + name + ") operands." + key;
          for (const json* item : list_values(*list, list_where)) {
            const std::string& operand_name = string_member(*item, "name", list_where + " item");
            const std::string& operand_type = string_member(*item, "type", list_where + " item");
            PVOperandDef_PTX* operand_def = def->make_operand_def(version);
            operand_def->name = operand_name;
            operand_def->type = operand_type;
            operand_def->optype = access;
            def->map_var_to_operand_def[operand_name] = operand_def;
          }
        }
      }
    }

    pv_retval_t retval = PV_SUCCESS;
    if (PV_CALL_FAILED(retval, this->__compile_asm_template(def))) {
      PV_WARN_M("failed to compile asm template for instruction: %s\n", name.c_str());
      return retval;
    }
    def->render_plan = pv_ptx_render_plan_t(def->asm_template);
    map_mnemonic_to_defs[def->mnemonic].push_back(def);
    ++_nb_forms_added;
  } catch (const form_table_error& error) {
    PV_ERROR_M("Failed to parse json file: %s, error: %s\n", path.c_str(), error.text.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}

pv_retval_t PVInstructionSet_PTX::load_metadata_on_first_use(std::string path, std::string sha256,
                                                             table_failure_handler_t on_failure) {
  // A FIFO or device would block or fail at the first decode, far from the file's name: it is
  // refused now, by the loader itself. Asking does not open it.
  std::error_code error;
  if (sha256.empty() || !std::filesystem::is_regular_file(path, error)) {
    return load_metadata_from_json_file(std::move(path));
  }
  // Reading and hashing the table costs a millisecond where parsing it costs a hundred: the
  // digest tells now that the first use will find the table whole.
  std::vector<char> bytes;
  if (pv_retval_t retval = __read_form_table(path, sha256, bytes); retval != PV_SUCCESS) return retval;
  std::lock_guard<std::mutex> lock(_pending_tables_mutex);
  _list_pending_tables.push_back({std::move(path), std::move(sha256), std::move(on_failure)});
  _has_pending_tables.store(true, std::memory_order_release);
  return PV_SUCCESS;
}

pv_retval_t PVInstructionSet_PTX::load_pending_tables() {
  if (!_has_pending_tables.load(std::memory_order_acquire)) return _pending_tables_retval.load();
  std::lock_guard<std::mutex> lock(_pending_tables_mutex);
  while (!_list_pending_tables.empty()) {
    pending_table_t table = std::move(_list_pending_tables.front());
    _list_pending_tables.erase(_list_pending_tables.begin());
    std::vector<char> bytes;
    pv_retval_t retval = __read_form_table(table.path, table.sha256, bytes);
    if (retval == PV_SUCCESS) retval = __load_form_table(bytes, table.path);
    if (retval != PV_SUCCESS) {
      _pending_tables_retval.store(retval);
      if (table.on_failure) table.on_failure(retval);
    }
  }
  _has_pending_tables.store(false, std::memory_order_release);
  return _pending_tables_retval.load();
}
