#pragma once

#include <QString>

#include <functional>
#include <memory>

// The system keyring (Secret Service) for the sign-in's password. Answers
// come later, through the callback; the password is never written anywhere
// else.
class Keyring
{
public:
    struct Result
    {
        enum Status { Ok, NotFound, Unavailable };
        Status status = Unavailable;
        QString password; // when read
        QString error;    // why not, when Unavailable
    };
    using Done = std::function<void(const Result &)>;

    virtual ~Keyring() = default;
    virtual void readPassword(const QString &account, Done done) = 0;
    virtual void writePassword(const QString &account, const QString &password, Done done) = 0;
    virtual void deletePassword(const QString &account, Done done) = 0;

    // Through QtKeychain, with no fallback to a plain file.
    static std::unique_ptr<Keyring> system();
    // Waits in a local event loop for the answer; the window stays live.
    static Result wait(const std::function<void(Done)> &request);
};
