// Windows: secrets are protected with DPAPI for the current user; only the protected bytes
// (Base64) are kept in the preferences store under the secret's key.
#include "platform/key_value_store.h"
#include "platform/secret_store.h"

#include <QByteArray>

#include <windows.h>
#include <dpapi.h>

#include <stdexcept>

namespace tavrello {
namespace {

// Runs the bytes through DPAPI for the current user, protecting when `protect` is true and
// unprotecting otherwise. A failed call returns nullopt. CRYPTPROTECT_UI_FORBIDDEN keeps DPAPI
// from prompting.
std::optional<QByteArray> crypt(const QByteArray& input, bool protect) {
  DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.constData()))};
  DATA_BLOB out{0, nullptr};
  const BOOL ok = protect ? CryptProtectData(&in, L"Tavrello", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                          : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return std::nullopt;
  // DPAPI allocates the output buffer, so it is copied, then wiped and freed with LocalFree. The
  // clear bytes then remain only in the returned QByteArray.
  QByteArray result(reinterpret_cast<const char*>(out.pbData), static_cast<int>(out.cbData));
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return result;
}

class DpapiSecretStore final : public SecretStore {
 public:
  explicit DpapiSecretStore(std::shared_ptr<KeyValueStore> store) : _store(std::move(store)) {}

  QCoro::Task<std::optional<QString>> read(QString key) override {
    // A missing entry, a blob DPAPI cannot unprotect (for example one protected for another user)
    // and any exception from the store all read as absent.
    try {
      auto stored = _store->getString(key);
      if (!stored) co_return std::nullopt;
      auto plain = crypt(QByteArray::fromBase64(stored->toLatin1()), false);
      if (!plain) co_return std::nullopt;
      co_return QString::fromUtf8(*plain);
    } catch (...) {
      co_return std::nullopt;
    }
  }

  QCoro::Task<void> write(QString key, QString value) override {
    auto sealed = crypt(value.toUtf8(), true);
    if (!sealed) throw std::runtime_error("Cannot protect the secret");
    // Only the Base64 of the protected bytes is kept, under the secret's own key; read decodes it
    // the same way.
    _store->setString(key, QString::fromLatin1(sealed->toBase64()));
    co_return;
  }

  QCoro::Task<void> remove(QString key) override {
    // Nothing is decrypted: the entry is simply dropped from the preferences store.
    _store->remove(key);
    co_return;
  }

 private:
  std::shared_ptr<KeyValueStore> _store;
};

}  // namespace

std::shared_ptr<SecretStore> SecretStore::createPlatform(std::shared_ptr<KeyValueStore> store) {
  return std::make_shared<DpapiSecretStore>(std::move(store));
}

}  // namespace tavrello
