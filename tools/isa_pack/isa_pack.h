#pragma once

// Packing of instruction-set archives ("PBX1"): the members, in order, enciphered with
// AES-256-GCM under the architecture's key from the build's keys file and a fresh random
// nonce. The packer tool writes what this makes; the fuzz targets pack mutated members with it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// (member name, payload) in archive order.
using pv_isa_pack_member_list_t = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The archive bytes of `members` for `arch`; false with a message in `error` when the
// architecture has no key, a name is longer than 65535 bytes or enciphering fails.
bool pv_isa_pack(const std::string& arch, const pv_isa_pack_member_list_t& members, std::vector<uint8_t>& archive,
                 std::string& error);
