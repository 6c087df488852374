#pragma once
// Errors as values: every operation that can fail returns Result<T>.

#include <expected>
#include <string>
#include <utility>

namespace tarnwick {

// What went wrong, coarsely: the HTTP and door layers map these to statuses.
enum class ErrorKind {
    invalid,      // the caller's input is refused
    not_found,
    conflict,
    forbidden,
    too_large,
    io,           // the operating system refused (disk, socket)
    corrupt,      // stored data cannot be read
    unavailable,  // a peer or service did not answer
    internal,     // a defect of our own
};

const char* to_string(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::internal;
    std::string message;  // a plain sentence for the person
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace tarnwick

// Propagate an error or yield the value. Works for any std::expected whose
// error converts to the calling function's error type. Use it as a whole
// initialiser or statement, not as one of several arguments or members of a
// braced initialiser: leaving a half-built expression from inside a
// statement expression skips the destructors of what was already built.
#define TRY(expr)                                                   \
    __extension__({                                                 \
        auto&& tarnwick_try_result_ = (expr);                       \
        if (!tarnwick_try_result_)                                  \
            return std::unexpected(                                 \
                std::move(tarnwick_try_result_).error());           \
        std::move(tarnwick_try_result_).value();                    \
    })
