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

#include "common/memory/resident_memory.h"
#include "common/util/memory_stream.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/assemble/load_failure.h"

namespace {

constexpr size_t kHeaderSize = 9;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kSmallestArchive = kHeaderSize + kNonceSize + kTagSize + 1;
// The shipped sm_90 description packs into 2 MB. A larger file is refused before any of it is
// read: bytes appended to an archive (gigabytes of them) would otherwise all be deciphered
// before the tag refused them.
constexpr uint64_t kMaxArchiveBytes = uint64_t{64} << 20;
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

// Bytes wiped when they go out of scope: a decoded key, a deciphered piece.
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

namespace {

// Where the parts of a checked archive lie.
struct archive_layout_t {
  uint8_t nonce[kNonceSize];
  uint8_t tag[kTagSize];
  uint64_t body_offset = 0;
  uint64_t body_size = 0;
};

// Checks the header and trailer of the open archive and reads its nonce and tag.
archive_layout_t read_layout(const ArchiveFile& file, const std::string& path) {
  uint64_t size = 0;
  if (!file.size(size)) fail(68, path);
  if (size > kMaxArchiveBytes) fail(75, join({{"file_size", size}, {"max_size", kMaxArchiveBytes}}));

  if (size < kHeaderSize) fail(79, std::to_string(size));
  uint8_t header[kHeaderSize];
  if (file.read_at(0, header, kHeaderSize) != kHeaderSize) fail(83, "");
  if (header[0] != 'P' || header[1] != 'B' || header[2] != 'X' || header[3] != '1') {
    fail(86, PVUtilString::vector_to_string(std::vector<uint8_t>(header, header + kHeaderSize), true, ","));
  }
  if (!std::equal(header + 4, header + 8, kFormatWord)) {
    fail(89, PVUtilString::vector_to_string(std::vector<uint8_t>(header, header + kHeaderSize), true, ","));
  }

  archive_layout_t layout;
  const uint64_t nonce_len = header[8];
  if (size < nonce_len + 10) fail(93, join({{"file_size", size}, {"header_size", nonce_len + kHeaderSize}}));
  std::vector<uint8_t> nonce(nonce_len);
  size_t got = file.read_at(kHeaderSize, nonce.data(), nonce.size());
  if (got != nonce_len) fail(104, join({{"nonce_len", nonce_len}, {"read", got}}));
  if (nonce_len != kNonceSize) fail(111, join({{"nonce_len", nonce_len}}));
  std::copy(nonce.begin(), nonce.end(), layout.nonce);

  uint8_t tag_len_byte = 0;
  got = file.read_at(size - 1, &tag_len_byte, 1);
  const uint64_t tag_len = tag_len_byte;
  if (got != 1) fail(121, join({{"tag_len", tag_len}, {"read", got}}));
  if (tag_len != kTagSize) fail(128, join({{"tag_len", tag_len}}));
  if (size < kSmallestArchive) {
    fail(134, join({{"file_size", size}, {"header_size", nonce_len + kHeaderSize}, {"tag_len", tag_len}}));
  }

  got = file.read_at(size - kTagSize - 1, layout.tag, kTagSize);
  if (got != kTagSize) fail(147, join({{"tag_len", tag_len}, {"read", got}}));

  layout.body_offset = nonce_len + kHeaderSize;
  layout.body_size = size - tag_len - layout.body_offset - 1;
  // EVP_DecryptUpdate takes an int length: a longer body is refused rather than cut short.
  if (layout.body_size > static_cast<uint64_t>(INT_MAX)) {
    fail(209, join({{"ct_len", layout.body_size}, {"max_ct_len", static_cast<uint64_t>(INT_MAX)}}));
  }
  return layout;
}

// Sets the cipher up for deciphering the archive's body with the base64 key `key_text`, and
// wipes the key text.
void start_deciphering(const CipherContext& cipher, std::string& key_text, const archive_layout_t& layout) {
  if (cipher.ctx == nullptr) fail(184, "0");

  KeyBytes key(key_text.size() + 1);
  const int key_len = decode_base64(key_text, key);
  OPENSSL_cleanse(key_text.data(), key_text.size());
  if (key_len != static_cast<int>(kKeySize)) {
    fail(174, "key_len=" + std::to_string(key_len < 0 ? 0 : key_len));
  }

  int rc = EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (rc != 1) fail(184, std::to_string(rc));
  rc = EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr);
  if (rc != 1) fail(190, std::to_string(rc));
  rc = EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes.data(), layout.nonce);
  if (rc != 1) fail(200, std::to_string(rc));
}

// Checks the tag once the whole body went through the cipher; the tail it writes is appended.
void finish_deciphering(const CipherContext& cipher, archive_layout_t& layout, std::vector<uint8_t>& tail) {
  int rc = EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), layout.tag);
  if (rc != 1) fail(218, "retval=" + std::to_string(rc) + ", tag_len=" + std::to_string(kTagSize));

  unsigned char last[EVP_MAX_BLOCK_LENGTH];
  int last_len = 0;
  rc = EVP_DecryptFinal_ex(cipher.ctx, last, &last_len);
  if (rc != 1) fail(231, "retval=" + std::to_string(rc));
  tail.insert(tail.end(), last, last + last_len);
}

// Why an archive failed at a check, in words, by the check's line.
const char* reason_of(int line) {
  switch (line) {
    case 68:
      return "cannot be opened as a regular file";
    case 75:
      return "is larger than an instruction-set archive can be";
    case 79:
      return "is shorter than an archive header";
    case 83:
    case 104:
    case 121:
    case 147:
    case 161:
      return "cannot be read whole";
    case 86:
      return "is no instruction-set archive (its first bytes are not PBX1)";
    case 89:
      return "has an archive format this library does not read";
    case 174:
      return "cannot be deciphered: the library's key for this architecture is not usable";
    case 231:
      return "does not authenticate: it is damaged, or was packed for another architecture";
    case 93:
    case 111:
    case 128:
    case 134:
      return "has a damaged archive header or trailer";
    default:
      return "cannot be deciphered";
  }
}

void decipher_archive(const std::string& path, std::string key_text, std::vector<uint8_t>& plaintext);

}  // namespace

void decrypt_aes_gcm_stream(const std::string& path, std::string key_text, std::vector<uint8_t>& plaintext) {
  try {
    decipher_archive(path, std::move(key_text), plaintext);
  } catch (PVLoadFailure& failure) {
    failure.name_file(path, reason_of(failure.line()));
    throw;
  }
}

namespace {

void decipher_archive(const std::string& path, std::string key_text, std::vector<uint8_t>& plaintext) {
  plaintext.clear();
  ArchiveFile file(path);
  archive_layout_t layout = read_layout(file, path);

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
  plaintext.reserve(layout.body_size + EVP_MAX_BLOCK_LENGTH);
  // An archive spans hundreds of pages: they are made resident in one call, not one fault each.
  pv_make_resident(plaintext.data(), plaintext.capacity());
  plaintext.resize(layout.body_size);
  const size_t got = file.read_at(layout.body_offset, plaintext.data(), plaintext.size());
  if (got != layout.body_size) fail(161, join({{"ct_len", layout.body_size}, {"read", got}}));

  CipherContext cipher;
  start_deciphering(cipher, key_text, layout);
  int written = 0;
  if (!plaintext.empty()) {
    const int rc = EVP_DecryptUpdate(cipher.ctx, plaintext.data(), &written, plaintext.data(),
                                     static_cast<int>(plaintext.size()));
    if (rc != 1) fail(209, std::to_string(rc));
  }
  plaintext.resize(static_cast<size_t>(written));
  finish_deciphering(cipher, layout, plaintext);
  guard.authenticated = true;
}

}  // namespace

bool archive_plaintext_equals(const std::string& path, std::string key_text, const std::vector<uint8_t>& expected) {
  try {
    ArchiveFile file(path);
    archive_layout_t layout = read_layout(file, path);
    // GCM enciphers byte for byte: a body of another size holds other contents.
    if (layout.body_size != expected.size()) return false;
    CipherContext cipher;
    start_deciphering(cipher, key_text, layout);

    // A piece of the body at a time, so that no buffer of the archive's size is taken.
    constexpr size_t kPiece = size_t{64} << 10;
    KeyBytes piece(kPiece + EVP_MAX_BLOCK_LENGTH);
    uint64_t compared = 0;
    for (uint64_t offset = 0; offset < layout.body_size; offset += kPiece) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(kPiece, layout.body_size - offset));
      uint8_t* bytes = piece.bytes.data();
      if (file.read_at(layout.body_offset + offset, bytes, count) != count) return false;
      int written = 0;
      if (EVP_DecryptUpdate(cipher.ctx, bytes, &written, bytes, static_cast<int>(count)) != 1) return false;
      const auto out = static_cast<size_t>(written);
      if (compared + out > expected.size() || !std::equal(bytes, bytes + out, expected.begin() + static_cast<std::ptrdiff_t>(compared))) {
        return false;
      }
      compared += out;
    }
    std::vector<uint8_t> tail;
    finish_deciphering(cipher, layout, tail);
    return compared + tail.size() == expected.size() &&
           std::equal(tail.begin(), tail.end(), expected.begin() + static_cast<std::ptrdiff_t>(compared));
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// Walks the members of a plaintext in order, handing each one's name and payload to `take`.
template <typename take_member_t>
void for_each_member(const std::vector<uint8_t>& plaintext, take_member_t take) {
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
    take(std::move(name), reinterpret_cast<const char*>(plaintext.data() + payload_off), payload_len);
    off = payload_off + payload_len;
  }
}

}  // namespace

pv_isa_member_list_t split_plaintext_to_streams(const std::vector<uint8_t>& plaintext) {
  pv_isa_member_list_t members;
  for_each_member(plaintext, [&members](std::string name, const char* payload, size_t size) {
    members.emplace_back(std::move(name), std::make_unique<std::istringstream>(std::string(payload, size),
                                                                               std::ios::in | std::ios::binary));
  });
  return members;
}

pv_isa_member_list_t split_plaintext_to_streams(const std::shared_ptr<const std::vector<uint8_t>>& plaintext) {
  pv_isa_member_list_t members;
  for_each_member(*plaintext, [&](std::string name, const char* payload, size_t size) {
    members.emplace_back(std::move(name), std::make_unique<pv_memory_istream_t>(plaintext, payload, size));
  });
  return members;
}
