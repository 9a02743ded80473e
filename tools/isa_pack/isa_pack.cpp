/*
 * Flattens an ordered list of named payloads into one length-prefixed plaintext and enciphers it
 * in a single pass into an archive held in memory. The architecture's key is looked up and decoded
 * before any member is touched, and the header, nonce, ciphertext and tag are joined last. No
 * state is kept between calls, and the caller's archive is assigned only once every step has
 * succeeded, so a failed call leaves it as it was.
 */
#include "isa_pack.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <iterator>
#include <map>

#include "fenn/cuda_impl/lib/isa_keys.h"

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
// Bytes 4-7 of the archive: the layout's version, big-endian.
constexpr uint8_t kFormatWord[4] = {0, 0, 0, 1};

// Appends the low bytes of value, highest first: 300 over 2 bytes gives 1, 44.
void append_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool decode_key(const std::string& text, std::vector<unsigned char>& key) {
  // The buffer is larger than the decoded text can be, so a key that is too long shows as a count
  // other than 32 instead of being cut to fit.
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
  // The cipher is chosen without key or nonce first, because the nonce length has to be set before
  // the nonce is handed over.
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
  // GCM does not pad, so the ciphertext is as long as the plaintext; the tag can be read only
  // after the final step.
  ok = ok && EVP_EncryptFinal_ex(ctx, tail, &tail_len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok && written + tail_len == static_cast<int>(plaintext.size());
}

}  // namespace

bool pv_isa_pack(const std::string& arch, const pv_isa_pack_member_list_t& members, std::vector<uint8_t>& archive,
                 std::string& error) {
  std::map<std::string, std::string> keys;
  __pv_fill_arch_version_to_key(keys);
  const auto key_text = keys.find(arch);
  if (key_text == keys.end()) {
    error = "the keys file has no key for architecture " + arch;
    return false;
  }
  std::vector<unsigned char> key;
  if (!decode_key(key_text->second, key)) {
    error = "the key of architecture " + arch + " is not 32 bytes of base64";
    return false;
  }

  std::vector<uint8_t> plaintext;
  for (const auto& [name, payload] : members) {
    if (name.size() > 0xFFFF) {
      error = "member name longer than 65535 bytes: " + name.substr(0, 64) + "...";
      return false;
    }
    // A member named "ab" with 3 payload bytes takes 2 + 2 + 8 + 3 = 15 bytes.
    append_be(plaintext, name.size(), 2);
    plaintext.insert(plaintext.end(), name.begin(), name.end());
    append_be(plaintext, payload.size(), 8);
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());
  }
  // encrypt casts this size to int for OpenSSL, so it has to fit beforehand.
  if (plaintext.size() > static_cast<size_t>(INT_MAX)) {
    error = "members too large for one archive";
    return false;
  }

  uint8_t nonce[kNonceSize];
  uint8_t tag[kTagSize];
  std::vector<uint8_t> ciphertext;
  const bool enciphered = RAND_bytes(nonce, sizeof(nonce)) == 1 && encrypt(key, nonce, plaintext, ciphertext, tag);
  OPENSSL_cleanse(key.data(), key.size());
  if (!enciphered) {
    error = "enciphering failed";
    return false;
  }

  // The archive is 38 bytes longer than the ciphertext: 4 + 4 + 1 + 12 before it, 16 + 1 after it.
  archive = {'P', 'B', 'X', '1'};
  archive.insert(archive.end(), std::begin(kFormatWord), std::end(kFormatWord));
  archive.push_back(static_cast<uint8_t>(kNonceSize));
  archive.insert(archive.end(), nonce, nonce + kNonceSize);
  archive.insert(archive.end(), ciphertext.begin(), ciphertext.end());
  archive.insert(archive.end(), tag, tag + kTagSize);
  archive.push_back(static_cast<uint8_t>(kTagSize));
  return true;
}
