#pragma once

// Reader of instruction-set description archives.
//
// Archive layout (offsets from the start of the file, `size` its length):
//   0           4         magic "PBX1"
//   4           4         format word, big-endian; must be 1
//   8           1         nonce length N, must be 12
//   9           N         nonce of AES-256-GCM
//   9 + N       size-N-26 ciphertext (may be empty)
//   size - 17   16        authentication tag
//   size - 1    1         tag length, must be 16
//
// The plaintext is a sequence of members: name length (2 bytes, big-endian), name, payload
// length (8 bytes, big-endian), payload. Every failure throws PVException in the load-failure
// form (fenn/cuda_impl/assemble/load_failure.h).

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One member of an archive: its name and a binary input stream over a copy of its payload.
// The list is the one owner of the streams.
using pv_isa_member_t = std::pair<std::string, std::unique_ptr<std::istream>>;
using pv_isa_member_list_t = std::vector<pv_isa_member_t>;

// Reads and deciphers the archive at `path` with the base64 AES-256 key `key_text`.
// On return `plaintext` holds exactly the authenticated plaintext; after a failure it is empty.
void decrypt_aes_gcm_stream(const std::string& path, std::string key_text, std::vector<uint8_t>& plaintext);

// True when the archive at `path` authenticates under the base64 key `key_text` and its
// plaintext is `expected`, found without a buffer of the archive's size. False on any
// difference or failure, which decrypt_aes_gcm_stream then reports.
bool archive_plaintext_equals(const std::string& path, std::string key_text, const std::vector<uint8_t>& expected);

// Cuts a plaintext into its members, in order.
pv_isa_member_list_t split_plaintext_to_streams(const std::vector<uint8_t>& plaintext);
// The same with streams that read the plaintext in place, sharing its ownership: no payload is
// copied.
pv_isa_member_list_t split_plaintext_to_streams(const std::shared_ptr<const std::vector<uint8_t>>& plaintext);
