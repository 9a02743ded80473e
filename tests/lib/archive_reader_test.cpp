/*
 * Exercises the instruction-set archive reader from end to end: the project's packer writes
 * archives into a temporary directory, decrypt_aes_gcm_stream turns them into plaintext, and
 * split_plaintext_to_streams cuts that into named streams. Refusals are checked through the thrown
 * PVException, whose text position_of and detail_of take apart. The expected positions carry line
 * numbers of the reader's source, so code that moves there needs the numbers here changed too.
 * Split failures are provoked with hand-built plaintext, without an archive or a key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <sstream>

#include "common/base/exception.h"
#include "fenn/cuda_impl/assemble/load_instruction_set.h"
#include "fenn/cuda_impl/lib/isa_keys.h"
#include "lib/lib_fixture.h"

namespace {

using pv_lib_test::detail_of;
using pv_lib_test::position_of;
namespace fs = std::filesystem;

// Prefix of an expected position; the tests append the line number to it. It has no file
// extension, matching what the message prints.
const std::string kReader = "/src/fenn/cuda_impl/assemble/load_instruction_set:";

std::string key_of(const std::string& arch) {
  std::map<std::string, std::string> keys;
  __pv_fill_arch_version_to_key(keys);
  // at() throws for an architecture that has no key, so a mistyped name ends the test instead of
  // yielding an empty key.
  return keys.at(arch);
}

// The message of the PVException that `action` throws, or "" when it throws none.
std::string failure_of(const std::function<void()>& action) {
  try {
    // Only PVException is turned into text; another exception type leaves this helper and fails
    // the test. An action that throws nothing gives "", from which position_of also gets "", so a
    // refusal that fails to happen shows up as a wrong position.
    action();
  } catch (const PVException& error) {
    return error.what();
  }
  return "";
}

std::string read_all(std::istream& in) {
  std::ostringstream out;
  // Copies straight from the stream's buffer, starting at its current position. An empty member
  // sets failbit on `out` alone, and str() is still "".
  out << in.rdbuf();
  return out.str();
}

TEST(ArchiveReader, PackedMembersComeBackInOrder) {
  pv_test::TempDir dir;
  const fs::path archive = dir / "sm_90.pbx";
  // 1000 is 0x03E8, so the payload's length needs more than the lowest byte of its length field.
  const std::string payload(1000, '\x7f');
  // The names are deliberately not in alphabetical order, so a sorted result would fail the checks
  // below. One member is empty.
  pv_lib_test::pack_archive("90", archive, {{"instruction_b.bin", payload}, {"enum_defs.bin", ""}, {"a", "xy"}});

  // Starts with stale bytes: were the output appended to them, the split would read 1, 2 as a name
  // length of 258 and the members would not come out as packed.
  std::vector<uint8_t> plaintext{1, 2, 3};
  decrypt_aes_gcm_stream(archive.string(), key_of("90"), plaintext);
  // A second buffer, separate from `plaintext`, so that dropping it leaves the in-place streams as
  // its only holders.
  auto shared = std::make_shared<std::vector<uint8_t>>(plaintext);
  // The streams that read in place keep the plaintext alive without the caller's hold on it.
  pv_isa_member_list_t in_place = split_plaintext_to_streams(std::shared_ptr<const std::vector<uint8_t>>(shared));
  shared.reset();
  pv_isa_member_list_t copied = split_plaintext_to_streams(plaintext);
  for (pv_isa_member_list_t* members : {&copied, &in_place}) {
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].first, "instruction_b.bin");
    EXPECT_EQ(read_all(*(*members)[0].second), payload);
    EXPECT_EQ((*members)[1].first, "enum_defs.bin");
    EXPECT_EQ(read_all(*(*members)[1].second), "");
    EXPECT_EQ((*members)[2].first, "a");
    std::istream& last = *(*members)[2].second;
    EXPECT_EQ(read_all(last), "xy");
    last.clear();
    // A member stream must also be seekable: after a full read, going back to offset 1 of "xy"
    // leaves just "y".
    last.seekg(1);
    EXPECT_EQ(last.tellg(), std::streampos(1));
    EXPECT_EQ(read_all(last), "y");
  }
}

TEST(ArchiveReader, SmallestArchiveHoldsNoMembers) {
  pv_test::TempDir dir;
  const fs::path archive = dir / "empty.pbx";
  pv_lib_test::pack_archive("90a", archive, {});
  // 4 bytes of magic, 4 of format word, 1 of nonce length, 12 of nonce, no ciphertext, 16 of tag
  // and 1 of tag length make 38.
  ASSERT_EQ(fs::file_size(archive), 38u);
  std::vector<uint8_t> plaintext{9};
  decrypt_aes_gcm_stream(archive.string(), key_of("90a"), plaintext);
  EXPECT_TRUE(plaintext.empty());
  EXPECT_TRUE(split_plaintext_to_streams(plaintext).empty());
}

TEST(ArchiveReader, EveryPackUsesAFreshNonce) {
  pv_test::TempDir dir;
  pv_lib_test::pack_archive("90", dir / "one.pbx", {{"m", "same"}});
  pv_lib_test::pack_archive("90", dir / "two.pbx", {{"m", "same"}});
  auto one = pv_lib_test::read_bytes(dir / "one.pbx");
  auto two = pv_lib_test::read_bytes(dir / "two.pbx");
  ASSERT_EQ(one.size(), two.size());
  // Bytes 9 to 20 are the nonce, right after the 9-byte fixed header. A nonce repeated under one
  // key would break AES-GCM's guarantees, even for equal contents.
  EXPECT_NE(std::vector<uint8_t>(one.begin() + 9, one.begin() + 21), std::vector<uint8_t>(two.begin() + 9, two.begin() + 21));
}

struct DamageCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  // "-" stands for a key that really is empty, since "" is already used for the default.
  std::string key;  // empty: the architecture's key
  // Line of the reader's source whose check must refuse the archive; it tells apart checks that
  // would otherwise all count as "it threw".
  int line;
  std::string detail;  // expected detail; "*" accepts any
};

TEST(ArchiveReader, DamagedArchivesAreRefusedAtTheirCheck) {
  pv_test::TempDir dir;
  const fs::path good = dir / "good.pbx";
  pv_lib_test::pack_archive("90", good, {{"instruction_x.bin", std::string(64, 'i')}});
  const std::vector<uint8_t> original = pv_lib_test::read_bytes(good);
  const size_t size = original.size();
  const std::string key24 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";  // base64 of 24 bytes

  // The single member makes 2 + 17 + 8 + 64 = 91 bytes of plaintext, so the archive has 129 bytes
  // with ciphertext at offsets 21 to 111, which is where byte 30 falls. A nonce length of 255
  // gives a header of 9 + 255 = 264, past the end. Cutting from offset 21 up to the last 16 bytes
  // leaves 21 + 16 = 37, one below the minimum, while the final byte still says 16, so the
  // tag-length check passes first.
  const std::vector<DamageCase> cases = {
      {"too short for a header", [](auto& b) { b.resize(5); }, "", 79, "5"},
      {"wrong magic", [](auto& b) { b[3] = '2'; }, "", 86, "50, 42, 58, 32, 0, 0, 0, 1, c"},
      {"format word 2", [](auto& b) { b[7] = 2; }, "", 89, "50, 42, 58, 31, 0, 0, 0, 2, c"},
      {"format word with a high byte set", [](auto& b) { b[4] = 0x80; }, "", 89, "50, 42, 58, 31, 80, 0, 0, 1, c"},
      {"nonce runs past the end", [](auto& b) { b[8] = 255; }, "", 93,
       "file_size=" + std::to_string(size) + ", header_size=264"},
      {"nonce length 16", [](auto& b) { b[8] = 16; }, "", 111, "nonce_len=16"},
      {"tag length 12", [](auto& b) { b.back() = 12; }, "", 128, "tag_len=12"},
      {"shorter than the smallest archive",
       [](auto& b) { b.erase(b.begin() + 21, b.end() - 16); }, "", 134,
       "file_size=37, header_size=21, tag_len=16"},
      {"flipped nonce byte", [](auto& b) { b[12] ^= 0x01; }, "", 231, "retval=0"},
      {"flipped ciphertext byte", [](auto& b) { b[30] ^= 0x80; }, "", 231, "retval=0"},
      {"flipped tag byte", [](auto& b) { b[b.size() - 2] ^= 0x10; }, "", 231, "retval=0"},
      {"key of another architecture", [](auto&) {}, key_of("90a"), 231, "retval=0"},
      {"24-byte key", [](auto&) {}, key24, 174, "key_len=24"},
      {"key that is not base64", [](auto&) {}, "!!!!not base64!!!!", 174, "*"},
      {"empty key", [](auto&) {}, "-", 174, "key_len=0"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage is done to a fresh copy, so cases do not add up.
    std::vector<uint8_t> bytes = original;
    c.damage(bytes);
    const fs::path damaged = dir / "damaged.pbx";
    pv_test::write_file(damaged, bytes);
    const std::string key = c.key.empty() ? key_of("90") : (c.key == "-" ? "" : c.key);
    // Filled beforehand so that finding it empty after a failed authentication proves the reader
    // cleared it.
    std::vector<uint8_t> plaintext{1, 2, 3};
    const std::string message = failure_of([&] { decrypt_aes_gcm_stream(damaged.string(), key, plaintext); });
    EXPECT_EQ(position_of(message), kReader + std::to_string(c.line)) << message;
    // The detail ends with the archive's name and why it failed, in words.
    const std::string detail = detail_of(message);
    if (c.detail != "*") {
      // Comparing two characters further takes in the " (" that follows the detail, so an expected
      // "5" does not match a detail of "52".
      EXPECT_EQ(detail.substr(0, c.detail.size() + 2), c.detail + " (") << detail;
    }
    EXPECT_NE(detail.find("(" + damaged.string() + ": "), std::string::npos) << detail;
    if (c.line == 231) {
      EXPECT_NE(detail.find("does not authenticate"), std::string::npos) << detail;
    }
    // An empty key is left out because find("") succeeds at position 0 in any string.
    if (!key.empty()) {
      EXPECT_EQ(message.find(key), std::string::npos) << "the key text reached the message";
    }
    // Clearing the output is required only where deciphering has begun; for the earlier refusals
    // nothing is asserted about it.
    if (c.line == 231) {
      EXPECT_TRUE(plaintext.empty()) << "unauthenticated bytes were handed out";
    }
  }
}

TEST(ArchiveReader, UnreadablePathsAreRefused) {
  pv_test::TempDir dir;
  // A FIFO in the archive's place is refused without waiting for a writer.
  ASSERT_EQ(mkfifo((dir / "fifo.pbx").c_str(), 0600), 0);
  // A missing path, a directory and a FIFO must give the same refusal at the same check.
  for (const fs::path& path : {dir / "missing.pbx", dir.path(), dir / "fifo.pbx"}) {
    std::vector<uint8_t> plaintext;
    const std::string message = failure_of([&] { decrypt_aes_gcm_stream(path.string(), key_of("90"), plaintext); });
    EXPECT_EQ(position_of(message), kReader + "68");
    EXPECT_EQ(detail_of(message), path.string() + ": cannot be opened as a regular file");
  }
}

// Far larger than any archive (and than the cipher's int lengths): refused before any of it is
// read, where it was once deciphered cut short.
TEST(ArchiveReader, ArchiveLargerThanAnyIsRefusedBeforeItIsRead) {
  pv_test::TempDir dir;
  const fs::path huge = dir / "huge.pbx";
  const std::vector<uint8_t> header = {'P', 'B', 'X', '1', 0, 0, 0, 1, 12};
  pv_test::write_file(huge, header);
  // A sparse file: the size is checked before any of the body is read.
  const uint64_t size = 9 + 12 + static_cast<uint64_t>(INT_MAX) + 1 + 16 + 1;
  // Extends the 9-byte header to 2147483686 bytes, which leaves a ciphertext of INT_MAX + 1 bytes,
  // one more than an int can hold.
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(size)), 0);
  {
    FILE* f = fopen(huge.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // The last byte becomes a valid tag length of 16, so the header and the trailer are well
    // formed and the size is what is wrong. Mode "r+b" keeps the existing contents.
    fseeko(f, static_cast<off_t>(size - 1), SEEK_SET);
    fputc(16, f);
    fclose(f);
  }
  std::vector<uint8_t> plaintext;
  const std::string message = failure_of([&] { decrypt_aes_gcm_stream(huge.string(), key_of("90"), plaintext); });
  EXPECT_EQ(position_of(message), kReader + "75");
  EXPECT_EQ(detail_of(message), "file_size=" + std::to_string(size) + ", max_size=67108864 (" + huge.string() +
                                    ": is larger than an instruction-set archive can be)");
}

TEST(ArchiveReader, ComparingWithAnEarlierPlaintextNeedsTheSameAuthenticContents) {
  pv_test::TempDir dir;
  // Larger than the pieces the comparison deciphers, so that a difference in the last piece counts.
  const std::string payload(300000, 'p');
  std::string last_differs = payload;
  // Same length as `payload`, so the two plaintexts differ in their very last byte and nowhere
  // else.
  last_differs.back() = 'q';
  pv_lib_test::pack_archive("90", dir / "sm_90.pbx", {{"m", payload}});
  std::vector<uint8_t> expected;
  decrypt_aes_gcm_stream((dir / "sm_90.pbx").string(), key_of("90"), expected);

  // Another architecture's key gives different ciphertext for the same members, so a match with
  // the "90" plaintext must come from the deciphered contents.
  pv_lib_test::pack_archive("90a", dir / "same.pbx", {{"m", payload}});
  pv_lib_test::pack_archive("90a", dir / "last_differs.pbx", {{"m", last_differs}});
  pv_lib_test::pack_archive("90a", dir / "longer.pbx", {{"m", payload + "p"}});
  std::vector<uint8_t> damaged = pv_lib_test::read_bytes(dir / "same.pbx");
  // Changes the last tag byte, just before the tag length. The ciphertext still deciphers to equal
  // bytes, yet the answer must be false because they do not authenticate.
  damaged[damaged.size() - 2] ^= 0x10;
  pv_test::write_file(dir / "damaged_tag.pbx", damaged);

  struct compare_case {
    const char* file;
    std::string arch;
    bool equal;
  };
  // A wrong key, a damaged tag and a missing archive answer false; an exception would fail the
  // test.
  for (const compare_case& c : {compare_case{"same.pbx", "90a", true}, compare_case{"sm_90.pbx", "90", true},
                                compare_case{"same.pbx", "90", false}, compare_case{"last_differs.pbx", "90a", false},
                                compare_case{"longer.pbx", "90a", false}, compare_case{"damaged_tag.pbx", "90a", false},
                                compare_case{"missing.pbx", "90a", false}}) {
    // The parentheses make the first addition involve a std::string; without them two character
    // pointers would be added, which does not compile.
    SCOPED_TRACE(c.file + (" " + c.arch));
    EXPECT_EQ(archive_plaintext_equals((dir / c.file).string(), key_of(c.arch), expected), c.equal);
  }
}

struct SplitCase {
  const char* name;
  std::vector<uint8_t> plaintext;
  int line;  // 0: splits
  // The expected failure detail, or, when `line` is 0, the members written as name=payload; in
  // order.
  std::string detail_or_members;
};

// Builds one member as it lies in the plaintext: a 2-byte name length, the name, an 8-byte payload
// length and the payload, both lengths with the high byte first. Names must stay below 65536
// bytes, as higher length bits are dropped.
std::vector<uint8_t> entry(const std::string& name, const std::string& payload) {
  std::vector<uint8_t> bytes;
  bytes.reserve(2 + name.size() + 8 + payload.size());
  bytes.push_back(static_cast<uint8_t>(name.size() >> 8));
  bytes.push_back(static_cast<uint8_t>(name.size()));
  bytes.insert(bytes.end(), name.begin(), name.end());
  // The widening to 64 bits keeps the shift by 56 defined even where size_t has 32 bits.
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(payload.size()) >> (8 * i)));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ArchiveReader, SplitCases) {
  // `off` is where the reader stood when it refused. Entry a=1 takes 2 + 1 + 8 + 1 = 12 bytes, so
  // one stray byte gives off=12 of 13. With a payload length of 2^64-1 at offset 11, a 64-bit sum
  // would wrap to 10 and seem to fit within 12, so the bound must hold without relying on that
  // sum.
  const std::vector<SplitCase> cases = {
      {"empty name in the middle", concat({entry("a", "1"), entry("", "2"), entry("c", "3")}), 0, "a=1;=2;c=3;"},
      {"empty payload at the end", concat({entry("a", "1"), entry("z", "")}), 0, "a=1;z=;"},
      {"one byte left over", concat({entry("a", "1"), {0}}), 251, "off=12, plaintext_size=13"},
      {"name runs past the end", {0, 5, 'a', 'b'}, 261, "off=2, fn_len=5, plaintext_size=4"},
      {"empty name ends the plaintext", {0, 0}, 272, "off=2, plaintext_size=2"},
      {"payload length field cut short", {0, 1, 'a', 0, 0, 0}, 272, "off=3, plaintext_size=6"},
      {"payload length 2^64-1", {0, 1, 'a', 255, 255, 255, 255, 255, 255, 255, 255, 'x'}, 282,
       "off=11, payload_len=18446744073709551615, plaintext_size=12"},
      {"payload one byte too long", {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'x'}, 282, "off=10, payload_len=2, plaintext_size=11"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.line == 0) {
      pv_isa_member_list_t members = split_plaintext_to_streams(c.plaintext);
      std::string seen;
      // Spelling out the separators keeps empty parts visible: an empty name shows as "=2;" and an
      // empty payload as "z=;".
      for (auto& [name, stream] : members) seen += name + "=" + read_all(*stream) + ";";
      EXPECT_EQ(seen, c.detail_or_members);
    } else {
      const std::string message = failure_of([&] { split_plaintext_to_streams(c.plaintext); });
      EXPECT_EQ(position_of(message), kReader + std::to_string(c.line)) << message;
      // Compared in full, as the split works on bytes alone and has no archive name to append.
      EXPECT_EQ(detail_of(message), c.detail_or_members);
    }
  }
}

}  // namespace
