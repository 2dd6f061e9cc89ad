/*
 * Computes SHA-256 digests through OpenSSL's EVP calls and returns them as lower-case hex.
 * HashFile opens a path and hands the open file to HashOpenFile, which feeds it to the digest
 * chunk by chunk until the end. Sha256 spreads the same init, update and final steps over its
 * constructor, Update and HexDigest. The file functions return failures as errors, while Sha256
 * prints a message and aborts.
 */
#include "engine/hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace engine {

namespace {

constexpr size_t kChunk = 128 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string toHex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half goes first: byte 0xBA gives 'b' (11), then 'a' (10).
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

base::Result<std::string> HashOpenFile(fs::ReadFile& file, std::string_view path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("hash " + std::string(path) + ": cannot set up SHA-256");
  }
  // One buffer per thread, kept: a scan hashes thousands of small files, and a fresh zeroed
  // buffer for each would cost as much as hashing it.
  thread_local std::vector<char> buf(kChunk);
  for (;;) {
    auto n = file.Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    // Only the first *n bytes belong to this read; the rest of the kept buffer may hold an earlier
    // chunk or another file.
    if (EVP_DigestUpdate(ctx.get(), buf.data(), *n) != 1)
      return base::Error("hash " + std::string(path) + ": SHA-256 failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
    return base::Error("hash " + std::string(path) + ": SHA-256 failed");
  return toHex(digest, len);
}

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    std::fprintf(stderr, "bug: cannot set up SHA-256\n");
    std::abort();
  }
}

// Defaulted here, where State is complete; unique_ptr could not delete it from the header.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
    std::fprintf(stderr, "bug: SHA-256 update failed\n");
    std::abort();
  }
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The context is not initialised again, so neither Update nor a second HexDigest may follow.
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &len) != 1) {
    std::fprintf(stderr, "bug: SHA-256 final failed\n");
    std::abort();
  }
  return toHex(digest, len);
}

base::Result<std::string> HashFile(fs::FileSystem& folder, std::string_view path) {
  auto file = folder.OpenRead(path, fs::Follow::kLastLink);
  if (!file) return file.error();
  return HashOpenFile(**file, path);
}

}  // namespace engine
