/*
 * Reads, writes and deletes passwords through QtKeychain jobs, and lets a caller wait for the
 * answer. Each request creates a job, which start() configures and launches; when it finishes, its
 * error becomes a Result for the caller's callback. wait() puts a local event loop around such a
 * request.
 */
#include "broadcast/keyring.h"

#include <QEventLoop>
#include <QPointer>

#include <optional>

#include <qt6keychain/keychain.h>

namespace {

const QString kService = QStringLiteral("Quillora");

// Keeps "nothing stored" apart from "could not ask": errors other than a missing entry become
// Unavailable, with QtKeychain's text.
Keyring::Result resultOf(const QKeychain::Job &job)
{
    Keyring::Result result;
    switch (job.error()) {
    case QKeychain::NoError: result.status = Keyring::Result::Ok; break;
    case QKeychain::EntryNotFound: result.status = Keyring::Result::NotFound; break;
    default:
        result.status = Keyring::Result::Unavailable;
        result.error = job.errorString();
        break;
    }
    return result;
}

class SystemKeyring : public Keyring
{
public:
    void readPassword(const QString &account, Done done) override
    {
        auto *job = new QKeychain::ReadPasswordJob(kService);
        job->setKey(account);
        start(job, [done](QKeychain::Job *finished) {
            Result result = resultOf(*finished);
            if (result.status == Result::Ok)
                result.password = static_cast<QKeychain::ReadPasswordJob *>(finished)->textData();
            done(result);
        });
    }
    void writePassword(const QString &account, const QString &password, Done done) override
    {
        auto *job = new QKeychain::WritePasswordJob(kService);
        job->setKey(account);
        job->setTextData(password);
        start(job, [done](QKeychain::Job *finished) { done(resultOf(*finished)); });
    }
    void deletePassword(const QString &account, Done done) override
    {
        auto *job = new QKeychain::DeletePasswordJob(kService);
        job->setKey(account);
        start(job, [done](QKeychain::Job *finished) { done(resultOf(*finished)); });
    }

private:
    static void start(QKeychain::Job *job, std::function<void(QKeychain::Job *)> finished)
    {
        // The job has no parent and deletes itself after finishing, so the callback must copy what
        // it needs and not keep the pointer.
        job->setAutoDelete(true);
        job->setInsecureFallback(false); // never a password in a file
        QObject::connect(job, &QKeychain::Job::finished, job, std::move(finished));
        job->start();
    }
};

} // namespace

std::unique_ptr<Keyring> Keyring::system()
{
    return std::make_unique<SystemKeyring>();
}

Keyring::Result Keyring::wait(const std::function<void(Done)> &request)
{
    QEventLoop loop;
    // The callback may come at once or from the event loop, but only once.
    auto shared = std::make_shared<std::optional<Result>>();
    // If the loop is ended by something else, such as the application quitting, the callback may
    // come after wait() has returned: it then writes to the shared holder and finds the guard
    // null.
    QPointer<QEventLoop> guard(&loop);
    request([shared, guard](const Result &result) {
        *shared = result;
        if (guard)
            guard->quit();
    });
    // An answer given inside request() has already called quit() on a loop not yet running, which
    // has no effect; exec() would then wait for ever.
    if (!shared->has_value())
        loop.exec();
    // A loop ended without an answer gives the default Result, which is Unavailable.
    return shared->value_or(Result());
}
