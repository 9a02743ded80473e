#include "fenn/cuda_impl/assemble/load_instruction_set.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>
#include <vector>

#include "common/util/util_string.h"
#include "fenn/cuda_impl/lib/load_failure.h"

namespace {

constexpr size_t kHeaderSize = 9;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kSmallestArchive = kHeaderSize + kNonceSize + kTagSize + 1;
// Bytes 4-7: the layout's version, big-endian. The packer writes 1, the only layout there is.
constexpr uint8_t kFormatWord[4] = {0, 0, 0, 1};

[[noreturn]] void fail(int line, const std::string& detail) {
  __pv_throw_load_failure(kPVArchiveReaderSource, line, detail);
}

std::string join(std::initializer_list<std::pair<const char*, uint64_t>> fields) {
  std::string text;
  for (const auto& [name, value] : fields) {
    if (!text.empty()) text += ", ";
    text += name;
    text += '=';
    text += std::to_string(value);
  }
  return text;
}

// Owns the archive's descriptor.
class ArchiveFile {
 public:
  // O_NONBLOCK: a FIFO in the archive's place must not hang the load; size() then refuses it.
  explicit ArchiveFile(const std::string& path) : _fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~ArchiveFile() {
    if (_fd >= 0) close(_fd);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // The size of a regular file; false when it is not open or not a regular file.
  bool size(uint64_t& size) const {
    struct stat st {};
    if (_fd < 0 || fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }

  // Reads up to `count` bytes at `offset`; returns how many arrived.
  size_t read_at(uint64_t offset, uint8_t* out, size_t count) const {
    size_t done = 0;
    while (done < count) {
      ssize_t n = pread(_fd, out + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int _fd;
};

// Releases the cipher context on every way out.
struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// Decoded key bytes, wiped when they go out of scope.
struct KeyBytes {
  explicit KeyBytes(size_t capacity) : bytes(capacity) {}
  ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  std::vector<unsigned char> bytes;
};

// Decodes base64 text without line breaks; returns the decoded length, -1 on a decoding error.
int decode_base64(const std::string& text, KeyBytes& out) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return -1;
  BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  BIO* filter = BIO_new(BIO_f_base64());
  if (source == nullptr || filter == nullptr) {
    BIO_free(source);
    BIO_free(filter);
    return -1;
  }
  BIO* chain = BIO_push(filter, source);
  BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
  int n = BIO_read(chain, out.bytes.data(), static_cast<int>(out.bytes.size()));
  BIO_free_all(chain);
  return n;
}

uint64_t read_be(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

void decrypt_aes_gcm_stream(const std::string& path, std::string key_text, std::vector<uint8_t>& plaintext) {
  plaintext.clear();
  ArchiveFile file(path);
  uint64_t size = 0;
  if (!file.size(size)) fail(68, path);

  if (size < kHeaderSize) fail(79, std::to_string(size));
  uint8_t header[kHeaderSize];
  if (file.read_at(0, header, kHeaderSize) != kHeaderSize) fail(83, "");
  if (header[0] != 'P' || header[1] != 'B' || header[2] != 'X' || header[3] != '1') {
    fail(86, PVUtilString::vector_to_string(std::vector<uint8_t>(header, header + kHeaderSize), true, ","));
  }
  if (!std::equal(header + 4, header + 8, kFormatWord)) {
    fail(89, PVUtilString::vector_to_string(std::vector<uint8_t>(header, header + kHeaderSize), true, ","));
  }

  const uint64_t nonce_len = header[8];
  if (size < nonce_len + 10) fail(93, join({{"file_size", size}, {"header_size", nonce_len + kHeaderSize}}));
  std::vector<uint8_t> nonce(nonce_len);
  size_t got = file.read_at(kHeaderSize, nonce.data(), nonce.size());
  if (got != nonce_len) fail(104, join({{"nonce_len", nonce_len}, {"read", got}}));
  if (nonce_len != kNonceSize) fail(111, join({{"nonce_len", nonce_len}}));

  uint8_t tag_len_byte = 0;
  got = file.read_at(size - 1, &tag_len_byte, 1);
  const uint64_t tag_len = tag_len_byte;
  if (got != 1) fail(121, join({{"tag_len", tag_len}, {"read", got}}));
  if (tag_len != kTagSize) fail(128, join({{"tag_len", tag_len}}));
  if (size < kSmallestArchive) {
    fail(134, join({{"file_size", size}, {"header_size", nonce_len + kHeaderSize}, {"tag_len", tag_len}}));
  }

  uint8_t tag[kTagSize];
  got = file.read_at(size - kTagSize - 1, tag, kTagSize);
  if (got != kTagSize) fail(147, join({{"tag_len", tag_len}, {"read", got}}));

  const uint64_t ct_len = size - tag_len - (nonce_len + kHeaderSize) - 1;
  // EVP_DecryptUpdate takes an int length: a longer body is refused rather than cut short.
  if (ct_len > static_cast<uint64_t>(INT_MAX)) {
    fail(209, join({{"ct_len", ct_len}, {"max_ct_len", static_cast<uint64_t>(INT_MAX)}}));
  }
  // Nothing read or deciphered may be left behind unless the tag authenticates it.
  struct DiscardUnlessAuthenticated {
    std::vector<uint8_t>& bytes;
    bool authenticated = false;
    ~DiscardUnlessAuthenticated() {
      if (authenticated) return;
      OPENSSL_cleanse(bytes.data(), bytes.size());
      bytes.clear();
    }
  } guard{plaintext};

  // Deciphered in place: the body is read into the plaintext buffer, so an archive takes one
  // buffer of its size, not two.
  plaintext.resize(ct_len);
  got = file.read_at(nonce_len + kHeaderSize, plaintext.data(), plaintext.size());
  if (got != ct_len) fail(161, join({{"ct_len", ct_len}, {"read", got}}));

  CipherContext cipher;
  if (cipher.ctx == nullptr) fail(184, "0");

  KeyBytes key(key_text.size() + 1);
  const int key_len = decode_base64(key_text, key);
  OPENSSL_cleanse(key_text.data(), key_text.size());
  if (key_len != static_cast<int>(kKeySize)) {
    fail(174, "key_len=" + std::to_string(key_len < 0 ? 0 : key_len));
  }

  int rc = EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (rc != 1) fail(184, std::to_string(rc));
  rc = EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_len), nullptr);
  if (rc != 1) fail(190, std::to_string(rc));
  rc = EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes.data(), nonce.data());
  if (rc != 1) fail(200, std::to_string(rc));

  int written = 0;
  if (!plaintext.empty()) {
    rc = EVP_DecryptUpdate(cipher.ctx, plaintext.data(), &written, plaintext.data(),
                           static_cast<int>(plaintext.size()));
    if (rc != 1) fail(209, std::to_string(rc));
  }
  rc = EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag);
  if (rc != 1) fail(218, "retval=" + std::to_string(rc) + ", tag_len=" + std::to_string(tag_len));

  unsigned char tail[EVP_MAX_BLOCK_LENGTH];
  int tail_len = 0;
  rc = EVP_DecryptFinal_ex(cipher.ctx, tail, &tail_len);
  if (rc != 1) fail(231, "retval=" + std::to_string(rc));

  plaintext.resize(static_cast<size_t>(written));
  plaintext.insert(plaintext.end(), tail, tail + tail_len);
  guard.authenticated = true;
}

pv_isa_member_list_t split_plaintext_to_streams(const std::vector<uint8_t>& plaintext) {
  pv_isa_member_list_t members;
  const uint64_t total = plaintext.size();
  uint64_t off = 0;
  while (off < total) {
    if (total - off < 2) fail(251, join({{"off", off}, {"plaintext_size", total}}));
    const uint64_t name_len = read_be(plaintext.data() + off, 2);
    const uint64_t name_off = off + 2;
    if (total - name_off < name_len) {
      fail(261, join({{"off", name_off}, {"fn_len", name_len}, {"plaintext_size", total}}));
    }
    std::string name(reinterpret_cast<const char*>(plaintext.data() + name_off), name_len);
    const uint64_t size_off = name_off + name_len;
    if (total - size_off < 8) fail(272, join({{"off", size_off}, {"plaintext_size", total}}));
    const uint64_t payload_len = read_be(plaintext.data() + size_off, 8);
    const uint64_t payload_off = size_off + 8;
    if (payload_len > total - payload_off) {
      fail(282, join({{"off", payload_off}, {"payload_len", payload_len}, {"plaintext_size", total}}));
    }
    auto stream = std::make_unique<std::istringstream>(
        std::string(reinterpret_cast<const char*>(plaintext.data() + payload_off), payload_len),
        std::ios::in | std::ios::binary);
    members.emplace_back(std::move(name), std::move(stream));
    off = payload_off + payload_len;
  }
  return members;
}
