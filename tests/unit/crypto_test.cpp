#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace trovane {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The published test vectors of Ed25519: the seed gives the public key, and signing is
// deterministic, so the signature must match byte for byte.
TEST(Ed25519, KnownVectors) {
  struct Case {
    std::string_view seed, pub, message, sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    std::string seed = unhex(c.seed), pub = unhex(c.pub), msg = unhex(c.message),
                sig = unhex(c.sig);
    auto derived = ed25519PublicKey(seed);
    ASSERT_TRUE(derived) << derived.error().text();
    EXPECT_EQ(*derived, pub);
    auto signature = ed25519Sign(seed, msg);
    ASSERT_TRUE(signature) << signature.error().text();
    EXPECT_EQ(*signature, sig);
    EXPECT_TRUE(ed25519Verify(pub, msg, sig));
  }
}

TEST(Ed25519, RejectsWhatWasNotSigned) {
  auto pair = ed25519Generate();
  ASSERT_TRUE(pair) << pair.error().text();
  ASSERT_EQ(pair->seed.size(), 32u);
  auto sig = ed25519Sign(pair->seed, "message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519Verify(pair->publicKey, "message", *sig));
  EXPECT_FALSE(ed25519Verify(pair->publicKey, "messagE", *sig));

  std::string flipped = *sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519Verify(pair->publicKey, "message", flipped));
  auto other = ed25519Generate();
  ASSERT_TRUE(other);
  EXPECT_FALSE(ed25519Verify(other->publicKey, "message", *sig));
  // Wrong lengths are not valid, whatever their content.
  EXPECT_FALSE(ed25519Verify(pair->publicKey, "message", sig->substr(0, 63)));
  EXPECT_FALSE(ed25519Verify(pair->publicKey.substr(0, 31), "message", *sig));
  EXPECT_FALSE(ed25519Verify(pair->publicKey + "x", "message", *sig));
  EXPECT_FALSE(ed25519PublicKey("short"));
}

}  // namespace
}  // namespace trovane
