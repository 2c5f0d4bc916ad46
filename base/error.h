// Errors as values: every operation that can fail at a module boundary returns a Result.
//
// An Error carries a message and, optionally, the error that caused it. Wrapping reads
// "step: cause" and keeps the cause reachable, so a caller can log one line and a test
// can look at the innermost failure. The message is for people and logs; code that must
// react to a particular failure asks for its kind, which survives any wrapping.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv {

// The failures callers tell apart. Everything else is Other: only the message says more.
enum class ErrorKind {
    Other,
    EndOfStream,            // the peer ended the stream before any requested byte came
    UnexpectedEndOfStream,  // ... after part of the requested bytes had come
    TimedOut,               // a deadline or timeout ran out first
    Closed,                 // this side closed the stream while the operation ran
    Handshake,              // the TLS handshake did not complete (the cause says why)
    AddressInUse,           // another socket holds the address a bind asked for
};

class Error {
  public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
        : message_(std::move(message)), kind_(kind) {}
    Error(std::string message, Error cause, ErrorKind kind = ErrorKind::Other)
        : message_(std::move(message)),
          kind_(kind),
          cause_(std::make_shared<const Error>(std::move(cause))) {}

    // "step: <cause's message>", with the cause kept attached. `kind` is what the step adds
    // (Other: nothing); the cause's kind stays reachable through is().
    static Error wrap(std::string_view step, Error cause, ErrorKind kind = ErrorKind::Other) {
        std::string text(step);
        text += ": ";
        text += cause.message();
        return Error(std::move(text), std::move(cause), kind);
    }

    // An error for a failed system call: "what: strerror(errnum)".
    static Error fromErrno(std::string_view what, int errnum);

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The kind given where this error was made or wrapped.
    ErrorKind kind() const { return kind_; }

    // Whether this error or any error of its cause chain has `kind` (not meant for Other).
    bool is(ErrorKind kind) const {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (e->kind_ == kind)
                return true;
        }
        return false;
    }

    // A name for the failure that its source gives, for callers to tell failures apart that
    // have no kind of their own here (a D-Bus error name, e.g.
    // "org.freedesktop.Avahi.CollisionError"); empty when there is none.
    const std::string& code() const { return code_; }
    Error& withCode(std::string code) {
        code_ = std::move(code);
        return *this;
    }

    // The innermost error of the chain (this one when it has no cause).
    const Error& root() const {
        const Error* e = this;
        while (e->cause() != nullptr)
            e = e->cause();
        return *e;
    }

  private:
    std::string message_;
    ErrorKind kind_;
    std::shared_ptr<const Error> cause_;
    std::string code_;
};

inline std::ostream& operator<<(std::ostream& out, const Error& e) {
    return out << e.message();
}

// Either a value or an Error. Result<void> is either nothing or an Error.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

  private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(!ok());
        return *error_;
    }

  private:
    std::optional<Error> error_;
};

// The text %v gives for an optional error: its message, or "<nil>" when there is none.
inline std::string errorText(const Error* e) {
    return e ? e->message() : "<nil>";
}
template <class T>
std::string errorText(const Result<T>& r) {
    return r.ok() ? "<nil>" : r.error().message();
}

}  // namespace qv
