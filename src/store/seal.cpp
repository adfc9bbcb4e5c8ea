/*
 * Turns secret bytes into one sealed blob and back. seal and unseal fetch the user's key or keys,
 * pass them with the data to SealWithKey or UnsealWithKey, and wipe the key bytes they hold
 * afterwards. Those two cut the blob at the same offsets, so a change to the layout has to be made
 * in both. A failure returns an error and no partly processed bytes.
 */
#include "store/seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "store/secrets_key.h"

namespace wayfern::store {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes the key copy when the caller is done with it.
struct KeyHolder {
  util::Bytes key;
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

util::Error SealError() { return util::MakeError("The secrets could not be sealed."); }
util::Error UnsealError() {
  return util::MakeError("The secrets file was sealed under another key or is damaged.");
}

}  // namespace

util::Result<util::Bytes> SealWithKey(util::ByteView key, util::ByteView data) {
  if (data.empty()) return util::Bytes();
  // EVP takes lengths as int, so the whole blob must fit in one. For 100 bytes of data the blob is
  // 129: the nonce starts at 1, the text at 13 and the tag at 113.
  if (key.size() != kSecretsKeySize || data.size() > INT_MAX - kOverhead) return SealError();
  util::Bytes blob(kOverhead + data.size());
  blob[0] = kVersion;
  std::uint8_t* nonce = blob.data() + 1;
  std::uint8_t* text = nonce + kNonceSize;
  std::uint8_t* tag = text + data.size();
  if (RAND_bytes(nonce, kNonceSize) != 1) return SealError();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  // The update with a null output feeds in the version byte as authenticated data and must come
  // before the text. The tag exists only after the final call, so it is fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, blob.data(), 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), text, &length, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), text + length, &finalLength) != 1 ||
      static_cast<std::size_t>(length + finalLength) != data.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return SealError();
  }
  return blob;
}

util::Result<util::Bytes> UnsealWithKey(util::ByteView key, util::ByteView blob) {
  if (blob.empty()) return util::Bytes();
  // The lower bound keeps the subtraction for textSize from wrapping: 29 bytes leave 0 of text, 28
  // are refused.
  if (key.size() != kSecretsKeySize || blob.size() < kOverhead || blob[0] != kVersion ||
      blob.size() > INT_MAX) {
    return UnsealError();
  }
  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* text = nonce + kNonceSize;
  std::size_t textSize = blob.size() - kOverhead;
  // OpenSSL takes the expected tag through a non-const pointer but does not change it.
  util::Bytes tag(text + textSize, text + textSize + kTagSize);
  util::Bytes data(textSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, blob.data(), 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), data.data(), &length, text, static_cast<int>(textSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), data.data() + length, &finalLength) != 1) {
    // Only the final call checks the tag, so data may already hold unauthenticated plain text
    // here.
    OPENSSL_cleanse(data.data(), data.size());
    return UnsealError();
  }
  return data;
}

util::Result<util::Bytes> seal(util::ByteView data) {
  if (data.empty()) return util::Bytes();
  auto key = SecretsKey(KeyCreation::Allowed);
  if (!key) return key.error();
  KeyHolder holder{std::move(*key)};
  return SealWithKey(holder.key, data);
}

util::Result<util::Bytes> unseal(util::ByteView data) {
  if (data.empty()) return util::Bytes();
  auto keys = SecretsKeys();
  if (!keys) return keys.error();
  // Starts as an error so that the first pass tries its key. Once a key fits, the later passes
  // only wipe theirs.
  util::Result<util::Bytes> opened = UnsealError();
  for (auto& key : *keys) {
    if (!opened) opened = UnsealWithKey(key, data);
    OPENSSL_cleanse(key.data(), key.size());
  }
  return opened;
}

}  // namespace wayfern::store
