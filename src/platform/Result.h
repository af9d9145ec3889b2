#pragma once

#include <QString>

#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

// The one error shape for interfaces whose failure the system's description does not fix.
// `Kind` is an enum of the unit that fails: callers and tests decide by it, never by the text.
template <class Kind> struct TError
{
    Kind kind{};
    // What failed and why, in the words of whoever reads it: the user's language where the unit
    // speaks to users, else the trace log's.
    QString message;
    // What else helps: the system's own text, the trace log's wording, what the user can do.
    QString details;
};

// `return Failure(TSomeError::Missing, text);` without spelling out the kind's type.
template <class Kind> TError<Kind> Failure(Kind kind, QString message = {}, QString details = {})
{
    return {kind, std::move(message), std::move(details)};
}

// A value, or why there is none.
template <class T, class Kind> class [[nodiscard]] TResult
{
public:
    TResult(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    TResult(TError<Kind> error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

    // Only when !ok().
    const TError<Kind>& error() const { return std::get<1>(m_state); }
    // The failure's kind; none on success.
    std::optional<Kind> kind() const { return ok() ? std::nullopt : std::optional<Kind>(error().kind); }

private:
    std::variant<T, TError<Kind>> m_state;
};

// An operation that gives nothing back: done, or why not.
template <class Kind> class [[nodiscard]] TResult<void, Kind>
{
public:
    TResult() = default;
    TResult(TError<Kind> error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }

    // Only when !ok().
    const TError<Kind>& error() const { return m_error.value(); }
    std::optional<Kind> kind() const { return ok() ? std::nullopt : std::optional<Kind>(m_error->kind); }

private:
    std::optional<TError<Kind>> m_error;
};

template <class Kind> using TStatus = TResult<void, Kind>;

// A failed system call: its kind is the system's error number (errno) as std::errc, its message
// the system's text for it, its details what was being done (usually a path).
using TSystemError = TError<std::errc>;
template <class T> using TSystemResult = TResult<T, std::errc>;

inline TSystemError SystemFailure(int code, QString details = {})
{
    return {std::errc(code), QString::fromLocal8Bit(std::strerror(code)), std::move(details)};
}
