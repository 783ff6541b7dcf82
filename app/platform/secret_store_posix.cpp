// Linux: secrets live in the Secret Service (gnome-keyring, KWallet) through QtKeychain.
#include "platform/app_paths.h"
#include "platform/key_value_store.h"
#include "platform/secret_store.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <stdexcept>

namespace tavrello {
namespace {

// Each operation runs one QtKeychain job under the service name from paths::secretServiceName(),
// keyed by the secret's key, and awaits the job's finished signal before reading its result.
class KeychainSecretStore final : public SecretStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    std::unique_ptr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(paths::secretServiceName()));
    // Auto-delete is off so the job outlives its finished signal; error() and textData() are read
    // afterwards, and the unique_ptr frees the job when the coroutine ends.
    job->setAutoDelete(false);
    job->setKey(key);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    // Any keychain error, a missing entry included, reads as absent instead of throwing.
    if (job->error() != QKeychain::NoError) co_return std::nullopt;
    co_return job->textData();
  }

  QCoro::Task<void> write(QString key, QString value) override {
    std::unique_ptr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(paths::secretServiceName()));
    job->setAutoDelete(false);
    job->setKey(key);
    job->setTextData(value);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    if (job->error() != QKeychain::NoError) {
      throw std::runtime_error(("Cannot store the secret: " + job->errorString()).toStdString());
    }
  }

  QCoro::Task<void> remove(QString key) override {
    std::unique_ptr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(paths::secretServiceName()));
    job->setAutoDelete(false);
    job->setKey(key);
    job->start();
    // The job's error is not checked, so removing a key that was never stored does not throw.
    co_await qCoro(job.get(), &QKeychain::Job::finished);
  }
};

}  // namespace

std::shared_ptr<SecretStore> SecretStore::createPlatform(std::shared_ptr<KeyValueStore>) {
  return std::make_shared<KeychainSecretStore>();
}

}  // namespace tavrello
