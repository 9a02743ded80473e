// SASS description members and archives: a member list (the plaintext form of an archive) is
// cut into members, packed with the project's packer under the sm_90 key, read back through
// the archive reader and loaded into an instruction set. Nothing may crash, leak or hang; a
// refusal is a PVException from the reader or a code from the loader.
//
// Input: an archive plaintext: per member a 2-byte big-endian name length, the name, an
// 8-byte big-endian payload length and the payload.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/exception.h"
#include "fenn/cuda_impl/assemble/load_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/lib/isa_keys.h"
#include "fuzz_assets.h"
#include "isa_pack/isa_pack.h"

namespace {

const std::string& sm90_key() {
  static const std::string key = [] {
    std::map<std::string, std::string> keys;
    __pv_fill_arch_version_to_key(keys);
    return keys.at("90");
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pv_isa_member_list_t members;
  try {
    members = split_plaintext_to_streams(std::vector<uint8_t>(data, data + size));
  } catch (const PVException&) {
    return 0;
  }
  pv_isa_pack_member_list_t to_pack;
  for (auto& [name, stream] : members) {
    to_pack.emplace_back(name, std::vector<uint8_t>(std::istreambuf_iterator<char>(*stream), {}));
  }
  std::vector<uint8_t> archive;
  std::string error;
  if (!pv_isa_pack("90", to_pack, archive, error)) return 0;  // a name too long for the format
  const std::filesystem::path path = pv_fuzz::scratch() / "isa_sass_90.bin";
  pv_fuzz::write_file(path, archive.data(), archive.size());

  std::vector<uint8_t> plaintext;
  decrypt_aes_gcm_stream(path.string(), sm90_key(), plaintext);  // packed here: must read back
  if (plaintext != std::vector<uint8_t>(data, data + size)) abort();
  pv_isa_member_list_t streams = split_plaintext_to_streams(plaintext);
  PVInstructionSet_SASS set("90", 16);
  set.load_metadata_from_list_istreams(streams);
  return 0;
}
