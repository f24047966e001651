// DPAPI on this machine: AES-256-GCM under a machine key that lives in the machine directory, in a file
// only its owner may read. A blob is "WSDP", version, scope, the description (length and UTF-8), the
// nonce, the cipher text and the tag; the header, the description and the optional entropy are
// authenticated, so a changed blob or other entropy does not decrypt.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/machine/machine.h"
#include "core/base/text.h"
#include "winstandin/dpapi.h"
#include "winstandin/winbase.h"

namespace {

constexpr char kMagic[4] = {'W', 'S', 'D', 'P'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kScopeLocalMachine = 1;
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
constexpr size_t kHeaderSize = sizeof(kMagic) + 2 + 4;  // magic, version, scope, description length
constexpr const char* kMachineKeyFile = "crypt32/machine.key";

using Bytes = std::vector<uint8_t>;

class SecretKey {
 public:
  SecretKey() : m_bytes(kKeySize) {}
  ~SecretKey() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
  uint8_t* Data() { return m_bytes.data(); }

 private:
  Bytes m_bytes;
};

bool ReadKeyFile(const std::string& file, SecretKey* key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = ::read(fd, key->Data(), kKeySize);
  ::close(fd);
  return got == static_cast<ssize_t>(kKeySize);
}

// The machine key, made on first use; the file is created with mode 0600 and never rewritten.
bool MachineKey(SecretKey* key) {
  winstandin::machine::Lock lock("crypt32");
  const std::string file = winstandin::machine::Path(kMachineKeyFile).string();
  if (ReadKeyFile(file, key)) return true;
  SecretKey fresh;
  if (RAND_bytes(fresh.Data(), static_cast<int>(kKeySize)) != 1) return false;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = ::write(fd, fresh.Data(), kKeySize) == static_cast<ssize_t>(kKeySize);
  written = ::fsync(fd) == 0 && written;
  ::close(fd);
  if (!written) {
    ::unlink(file.c_str());
    return false;
  }
  return ReadKeyFile(file, key);
}

Bytes AdditionalData(const uint8_t* header, size_t headerSize, const DATA_BLOB* entropy) {
  Bytes aad(header, header + headerSize);
  if (entropy != nullptr && entropy->pbData != nullptr) {
    aad.insert(aad.end(), entropy->pbData, entropy->pbData + entropy->cbData);
  }
  return aad;
}

// Encrypts or decrypts in place with AES-256-GCM; the tag is written (encrypt) or checked (decrypt).
bool Gcm(bool encrypt, SecretKey& key, const uint8_t* nonce, const Bytes& aad, uint8_t* data, size_t size,
         uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int length = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.Data(), nonce, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (size == 0 || EVP_CipherUpdate(ctx, data, &length, data, static_cast<int>(size)) == 1);
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  uint8_t rest[16];
  ok = ok && EVP_CipherFinal_ex(ctx, rest, &length) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

BYTE* LocalCopy(const uint8_t* data, size_t size) {
  auto* copy = static_cast<BYTE*>(std::malloc(size == 0 ? 1 : size));
  if (copy != nullptr && size != 0) std::memcpy(copy, data, size);
  return copy;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID,
                             CRYPTPROTECT_PROMPTSTRUCT*, DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (pDataIn == nullptr || pDataOut == nullptr || (pDataIn->cbData != 0 && pDataIn->pbData == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Only the machine scope is kept on this machine; per-user keys are not.
  if ((dwFlags & CRYPTPROTECT_LOCAL_MACHINE) == 0) return Fail(ERROR_NOT_SUPPORTED);
  SecretKey key;
  if (!MachineKey(&key)) return Fail(ERROR_ACCESS_DENIED);

  const std::string description = szDataDescr == nullptr ? std::string() : winstandin::text::ToUtf8(szDataDescr);
  Bytes blob(kMagic, kMagic + sizeof(kMagic));
  blob.push_back(kVersion);
  blob.push_back(kScopeLocalMachine);
  const auto descriptionSize = static_cast<uint32_t>(description.size());
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(descriptionSize >> (8 * i)));
  blob.insert(blob.end(), description.begin(), description.end());
  const size_t authenticated = blob.size();
  blob.resize(authenticated + kNonceSize + pDataIn->cbData + kTagSize);
  uint8_t* nonce = blob.data() + authenticated;
  uint8_t* data = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (pDataIn->cbData != 0) std::memcpy(data, pDataIn->pbData, pDataIn->cbData);
  if (!Gcm(true, key, nonce, AdditionalData(blob.data(), authenticated, pOptionalEntropy), data, pDataIn->cbData,
           data + pDataIn->cbData)) {
    OPENSSL_cleanse(blob.data(), blob.size());
    return Fail(ERROR_INVALID_DATA);
  }
  BYTE* out = LocalCopy(blob.data(), blob.size());
  if (out == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  pDataOut->pbData = out;
  pDataOut->cbData = static_cast<DWORD>(blob.size());
  return TRUE;
}

BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, PVOID,
                               CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB* pDataOut) {
  if (pDataIn == nullptr || pDataOut == nullptr || (pDataIn->cbData != 0 && pDataIn->pbData == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const size_t size = pDataIn->cbData;
  const uint8_t* in = pDataIn->pbData;
  if (size < kHeaderSize + kNonceSize + kTagSize || std::memcmp(in, kMagic, sizeof(kMagic)) != 0 ||
      in[4] != kVersion || in[5] != kScopeLocalMachine) {
    return Fail(ERROR_INVALID_DATA);
  }
  uint32_t descriptionSize = 0;
  for (int i = 0; i < 4; ++i) descriptionSize |= static_cast<uint32_t>(in[6 + i]) << (8 * i);
  if (descriptionSize > size - kHeaderSize - kNonceSize - kTagSize) return Fail(ERROR_INVALID_DATA);
  const size_t authenticated = kHeaderSize + descriptionSize;
  const size_t dataSize = size - authenticated - kNonceSize - kTagSize;

  SecretKey key;
  if (!MachineKey(&key)) return Fail(ERROR_ACCESS_DENIED);
  Bytes data(in + authenticated + kNonceSize, in + authenticated + kNonceSize + dataSize);
  Bytes tag(in + size - kTagSize, in + size);
  const bool opened = Gcm(false, key, in + authenticated, AdditionalData(in, authenticated, pOptionalEntropy),
                          data.data(), dataSize, tag.data());
  if (!opened) {
    OPENSSL_cleanse(data.data(), data.size());
    return Fail(ERROR_INVALID_DATA);
  }
  BYTE* out = LocalCopy(data.data(), dataSize);
  OPENSSL_cleanse(data.data(), data.size());
  if (out == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (ppszDataDescr != nullptr) {
    const std::wstring description = winstandin::text::FromUtf8(
        std::string(reinterpret_cast<const char*>(in + kHeaderSize), descriptionSize));
    auto* text = static_cast<wchar_t*>(std::malloc((description.size() + 1) * sizeof(wchar_t)));
    if (text == nullptr) {
      OPENSSL_cleanse(out, dataSize);
      std::free(out);
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::wmemcpy(text, description.c_str(), description.size() + 1);
    *ppszDataDescr = text;
  }
  pDataOut->pbData = out;
  pDataOut->cbData = static_cast<DWORD>(dataSize);
  return TRUE;
}
