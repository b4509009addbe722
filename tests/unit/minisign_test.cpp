/*
 * Exercises the path an update's signature takes: parse the public key, parse the signature text,
 * then verify both against the file's bytes. The check helper runs these three steps and hands
 * back the first error, so a test can compare one message whichever step refused. Fixed texts made
 * by minisign cover compatibility with the real tool, while MinisignSigner makes further
 * signatures that the tests damage in one place at a time. The last tests cover the file name in a
 * trusted comment and the one in a URL.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include "shell/manifest.h"
#include "support/minisign_signer.h"

namespace voxhaven::update {
namespace {

using testing::MinisignSigner;

// Made by minisign 0.11 itself (`minisign -G -W`, then `minisign -S` and `minisign -S -l`).
constexpr std::string_view kReferenceKey =
    "untrusted comment: minisign public key 366E7E5B00CB56EC\n"
    "RWTsVssAW35uNiX8RCaWLDptDQHYI5RTlSAoNSn4XdGKD9UCJAYwp1HI\n";
// The closing newline is part of the signed bytes; without it neither reference signature matches.
constexpr std::string_view kReferenceMessage = "Quellora Voxhaven 0.1.4\n";
// Prehashed form: the signature covers a BLAKE2b-512 hash of the message. The second line holds 74
// bytes, two of algorithm, eight of key id and 64 of signature; the fourth line signs that
// signature together with the trusted comment.
constexpr std::string_view kReferencePrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUTsVssAW35uNrx6ri0WzouOcJEU07htwBcwu3owbOt3mYFKvgcDGy09rrpH1SKewMcW+"
    "sXq1YIowbQa6vE4DpeKUurNl0NsZg0=\n"
    "trusted comment: timestamp:1797000000\tfile:msg\thashed\n"
    "PgPTU1S+LWVn0zXaeGlu4VWbRPBaWD1rGLZGMXIWkKOVWzqT/O9etzKYRKwLUwycP+K5pczeuwqfLqXynZqoAA==\n";
// Legacy form, made with -l: the signature covers the message directly.
constexpr std::string_view kReferenceLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWTsVssAW35uNiMhRSDKm0v6LATeJqgE9KwKI6Jfb1OjCUqjVpIMlaUJ+Em/"
    "BFLB69rXDuAuHBXAiVXkCboit4cIg8kZTwPKRwY=\n"
    "trusted comment: timestamp:1797000000\tfile:msg\n"
    "mG9cHaol97UOGzDJXJm+q+FlAUAWEQc5yqj0ZUYQFQCr1BQHqJex+557nA7ZoOLF6ernI36Ov68YdmlP8bL5AA==\n";

std::expected<void, std::string> check(std::string_view key_text, std::string_view signature_text,
                                       std::string_view message) {
  // The order decides which error is seen: a bad key hides a bad signature text, and verify runs
  // only once both have parsed.
  auto key = parse_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  return verify(*key, *signature, MinisignSigner::bytes_of(message));
}

// Returns a copy with the zero-based line index replaced and its newline kept. The text must
// really have that line, since the loop steps over newlines without testing that each was found.
std::string replace_line(std::string text, int index, std::string_view line) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.replace(start, text.find('\n', start) - start, line);
}

// `signature` with the second byte of its algorithm replaced ("ED" -> "Ed").
std::string with_algorithm(const std::string& signature, char second) {
  std::string line = signature.substr(signature.find('\n') + 1);
  // Decoding, changing one byte and encoding again keeps the key id and signature bytes as they
  // were. The decoded result is used untested, so the input has to be a well-formed signature.
  std::string bytes = *decode_base64(line.substr(0, line.find('\n')));
  bytes[1] = second;
  return replace_line(signature, 1, MinisignSigner::base64(bytes));
}

// These texts come from the tool and not from the test's own signer, so a mistake that signer and
// verifier share would still show here.
TEST(Minisign, VerifiesSignaturesMadeByMinisignItself) {
  EXPECT_TRUE(check(kReferenceKey, kReferencePrehashed, kReferenceMessage));
  EXPECT_TRUE(check(kReferenceKey, kReferenceLegacy, kReferenceMessage));
  EXPECT_EQ(check(kReferenceKey, kReferencePrehashed, "Quellora Voxhaven 0.1.5\n").error(),
            "The update's signature does not match the downloaded file");
  EXPECT_EQ(key_id_text(parse_public_key(kReferenceKey)->key_id), "366E7E5B00CB56EC");
}

TEST(Minisign, EveryAlterationIsRefusedWithItsCause) {
  MinisignSigner signer, other;
  const std::string data = "release archive bytes";
  const std::string good = signer.sign(data);
  // The signer's own key id, to be stamped on a signature made by the other key below.
  const KeyId forged = signer.key_id();
  struct Case {
    const char* name;
    std::string key, signature, data;
    std::string error;  // empty: accepted
  };
  // A foreign key id is reported ahead of a signature mismatch, with both ids named. When the
  // foreign signature carries our id, the signature check itself has to refuse it. Changing the
  // trusted comment leaves the file's signature valid, and the global signature on the fourth line
  // exposes it. A prehashed signature marked legacy is checked against the raw bytes rather than
  // their hash, so it cannot match.
  const std::vector<Case> cases{
      {"prehashed", signer.public_key_text(), good, data, ""},
      {"legacy", signer.public_key_text(), signer.sign(data, false), data, ""},
      {"empty file", signer.public_key_text(), signer.sign(std::string_view()), "", ""},
      {"key as the manifest writes it", signer.public_key_base64(), good, data, ""},
      {"tampered file", signer.public_key_text(), good, "release archive byteS",
       "The update's signature does not match the downloaded file"},
      {"truncated file", signer.public_key_text(), good, data.substr(0, 10),
       "The update's signature does not match the downloaded file"},
      {"signed by another key", signer.public_key_text(), other.sign(data), data,
       "The update is signed with another key (key id " + key_id_text(other.key_id()) +
           ", expected " + key_id_text(signer.key_id()) + ")"},
      {"another key under our key id", signer.public_key_text(),
       other.sign(MinisignSigner::bytes_of(data), true, "timestamp:1", &forged), data,
       "The update's signature does not match the downloaded file"},
      {"altered trusted comment", signer.public_key_text(),
       replace_line(good, 2, "trusted comment: timestamp:1797000000\tfile:old.tar.gz\thashed"),
       data, "The update's signature has an altered trusted comment"},
      {"prehashed marked legacy", signer.public_key_text(), with_algorithm(good, 'd'), data,
       "The update's signature does not match the downloaded file"},
  };
  for (const Case& c : cases) {
    auto result = check(c.key, c.signature, c.data);
    if (c.error.empty())
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    else
      EXPECT_EQ(result ? std::string("accepted") : result.error(), c.error) << c.name;
  }
}

TEST(Minisign, MalformedSignatureTextsAreNamed) {
  MinisignSigner signer;
  const std::string good = signer.sign("x");
  const std::string prefix = "The update's signature is not a minisign signature: ";
  struct Case {
    std::string text, error;
  };
  // In the first row the search starts before the closing newline and finds the one ending the
  // third line, so three whole lines remain. Ed12345678 is valid base64 of 10 bytes and fails on
  // length, as does AAAA with its 3 bytes. Xx plus 72 letters makes the full 74, which lets it get
  // as far as the algorithm check.
  const std::vector<Case> cases{
      {good.substr(0, good.rfind('\n', good.size() - 2) + 1), "it has 3 lines, not 4"},
      {replace_line(good, 0, "comment: x"), "the first line is not an untrusted comment"},
      {replace_line(good, 2, "trusted: x"), "the third line is not a trusted comment"},
      {replace_line(good, 1, "not*base64"), "the signature line is not 74 bytes of base64"},
      {replace_line(good, 1, MinisignSigner::base64("Ed12345678")),
       "the signature line is not 74 bytes of base64"},
      {replace_line(good, 3, "AAAA"), "the global signature line is not 64 bytes of base64"},
      {replace_line(good, 1, MinisignSigner::base64("Xx" + std::string(72, 'a'))),
       "unknown signature algorithm"},
      {good + std::string(9000, 'x'), "it is longer than 8192 bytes"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_signature(c.text);
    EXPECT_EQ(parsed ? std::string("accepted") : parsed.error(), prefix + c.error);
  }
  // A carriage return before the newline is accepted, here on the first line.
  EXPECT_TRUE(parse_signature(std::string(good).insert(good.find('\n'), "\r")));
  // A feed carries the whole four-line text in another layer of base64. That layer is removed
  // first and has its own error; what it holds is then parsed like a signature file.
  EXPECT_EQ(parse_feed_signature("%%%").error(), prefix + "the feed's signature is not base64");
  EXPECT_TRUE(parse_feed_signature(MinisignSigner::base64(good)));
}

TEST(Minisign, ReadsTheProgramsOwnKey) {
  // The built-in key is base64 of the whole key text, and parse_public_key takes this form as well
  // as the plain two lines.
  auto key = parse_public_key(kUpdatePublicKey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(kUpdatePublicKey.size(), 152u);
  EXPECT_EQ(key_id_text(key->key_id), "7872585AEFCEF332");
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nnot a key\n"));
  // The inner base64 makes the key line and the outer one wraps the text. Xy plus 40 letters is 42
  // bytes, as long as a real key (2 + 8 + 32), so it is the algorithm mark that gets refused.
  EXPECT_EQ(parse_public_key(
                MinisignSigner::base64("untrusted comment: x\n" +
                                       MinisignSigner::base64("Xy" + std::string(40, 'k')) + "\n"))
                .error(),
            "The update public key is not an Ed25519 minisign key");
}

TEST(TrustedComment, NamesTheSignedFile) {
  // The name runs to the next tab or space, since either may separate fields. An empty name is
  // treated like a missing one.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"timestamp:1797000000\tfile:qv-0.1.4.tar.gz\thashed", "qv-0.1.4.tar.gz"},
      {"quellora-voxhaven 0.1.4 linux-x86_64 file:quellora-voxhaven-0.1.4.tar.gz",
       "quellora-voxhaven-0.1.4.tar.gz"},
      {"file:a.tar.gz", "a.tar.gz"},
      {"timestamp:1797000000", std::nullopt},
      {"timestamp:1797000000\tfile:\thashed", std::nullopt},
      {"note:profile:x.tar.gz", std::nullopt},  // "file:" inside another field
  };
  for (const auto& [comment, name] : cases) {
    Signature signature;
    signature.trusted_comment = comment;
    EXPECT_EQ(trusted_file_name(signature), name) << comment;
  }
}

// Query and fragment are cut off before the last segment is taken. A path ending in a slash, or a
// URL with no path, gives an empty name, so the host is not mistaken for a file.
TEST(TrustedComment, UrlFileNameIsThePathsLastSegment) {
  EXPECT_EQ(url_file_name("https://h.test/r/qv-0.1.4.tar.gz"), "qv-0.1.4.tar.gz");
  EXPECT_EQ(url_file_name("https://h.test/qv.tar.gz?token=1#x"), "qv.tar.gz");
  EXPECT_EQ(url_file_name("https://h.test/dir/"), "");
  EXPECT_EQ(url_file_name("https://h.test"), "");
}

}  // namespace
}  // namespace voxhaven::update
