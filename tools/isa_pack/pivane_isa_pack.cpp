// Usage: pivane_isa_pack ARCH_VERSION OUTPUT [MEMBER_FILE | @LIST_FILE]...
//
// Writes an instruction-set archive ("PBX1") for ARCH_VERSION: the member files, each named by
// its file name, in the order given (a @LIST_FILE names one member file per line), enciphered
// with AES-256-GCM under the architecture's key from the build's keys file and a fresh random
// nonce. The output is written to a temporary file and renamed into place.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fenn/cuda_impl/lib/isa_keys.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
// Bytes 4-7 of the archive: the layout's version, big-endian.
constexpr uint8_t kFormatWord[4] = {0, 0, 0, 1};

int usage() {
  std::cerr << "usage: pivane_isa_pack ARCH_VERSION OUTPUT [MEMBER_FILE | @LIST_FILE]...\n";
  return 2;
}

bool read_file(const fs::path& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void append_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool collect_members(int argc, char** argv, std::vector<fs::path>& members) {
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] != '@') {
      members.emplace_back(arg);
      continue;
    }
    std::ifstream list(arg.substr(1));
    if (!list) {
      std::cerr << "pivane_isa_pack: cannot read member list " << arg.substr(1) << "\n";
      return false;
    }
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) members.emplace_back(line);
    }
  }
  return true;
}

bool decode_key(const std::string& text, std::vector<unsigned char>& key) {
  key.assign(text.size() + 1, 0);
  BIO* chain = BIO_push(BIO_new(BIO_f_base64()), BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
  const int n = BIO_read(chain, key.data(), static_cast<int>(key.size()));
  BIO_free_all(chain);
  if (n != static_cast<int>(kKeySize)) return false;
  key.resize(kKeySize);
  return true;
}

bool encrypt(const std::vector<unsigned char>& key, const uint8_t* nonce, const std::vector<uint8_t>& plaintext,
             std::vector<uint8_t>& ciphertext, uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1;
  int written = 0;
  ciphertext.assign(plaintext.size(), 0);
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, ciphertext.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  }
  unsigned char tail[EVP_MAX_BLOCK_LENGTH];
  int tail_len = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx, tail, &tail_len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok && written + tail_len == static_cast<int>(plaintext.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string arch = argv[1];
  const fs::path output = argv[2];

  std::map<std::string, std::string> keys;
  __pv_fill_arch_version_to_key(keys);
  const auto key_text = keys.find(arch);
  if (key_text == keys.end()) {
    std::cerr << "pivane_isa_pack: the keys file has no key for architecture " << arch << "\n";
    return 1;
  }
  std::vector<unsigned char> key;
  if (!decode_key(key_text->second, key)) {
    std::cerr << "pivane_isa_pack: the key of architecture " << arch << " is not 32 bytes of base64\n";
    return 1;
  }

  std::vector<fs::path> members;
  if (!collect_members(argc, argv, members)) return 1;
  std::vector<uint8_t> plaintext;
  for (const fs::path& member : members) {
    const std::string name = member.filename().string();
    std::vector<uint8_t> payload;
    if (!read_file(member, payload)) {
      std::cerr << "pivane_isa_pack: cannot read member " << member << "\n";
      return 1;
    }
    if (name.size() > 0xFFFF) {
      std::cerr << "pivane_isa_pack: member name longer than 65535 bytes: " << member << "\n";
      return 1;
    }
    append_be(plaintext, name.size(), 2);
    plaintext.insert(plaintext.end(), name.begin(), name.end());
    append_be(plaintext, payload.size(), 8);
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());
  }
  if (plaintext.size() > static_cast<size_t>(INT_MAX)) {
    std::cerr << "pivane_isa_pack: members too large for one archive\n";
    return 1;
  }

  uint8_t nonce[kNonceSize];
  uint8_t tag[kTagSize];
  std::vector<uint8_t> ciphertext;
  if (RAND_bytes(nonce, sizeof(nonce)) != 1 || !encrypt(key, nonce, plaintext, ciphertext, tag)) {
    std::cerr << "pivane_isa_pack: enciphering failed\n";
    return 1;
  }
  OPENSSL_cleanse(key.data(), key.size());

  std::vector<uint8_t> archive = {'P', 'B', 'X', '1'};
  archive.insert(archive.end(), std::begin(kFormatWord), std::end(kFormatWord));
  archive.push_back(static_cast<uint8_t>(kNonceSize));
  archive.insert(archive.end(), nonce, nonce + kNonceSize);
  archive.insert(archive.end(), ciphertext.begin(), ciphertext.end());
  archive.insert(archive.end(), tag, tag + kTagSize);
  archive.push_back(static_cast<uint8_t>(kTagSize));

  const fs::path partial = output.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    out.close();
    if (!out) {
      std::cerr << "pivane_isa_pack: cannot write " << partial << "\n";
      return 1;
    }
  }
  std::error_code error;
  fs::rename(partial, output, error);
  if (error) {
    std::cerr << "pivane_isa_pack: cannot rename " << partial << " to " << output << ": " << error.message() << "\n";
    return 1;
  }
  return 0;
}
