#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zav {

/// A failure raised inside an operation of the system. what() is the failure's message, which
/// the catching sites log; Kind() names the kind of failure for descriptions shown to people.
class ZAVException : public std::runtime_error {
public:
    explicit ZAVException(const std::string& message) : std::runtime_error(message) {}
    virtual const char* Kind() const noexcept { return "Failure"; }
};

/// An index outside an array (a header read past the end of a buffer, a text cut outside it).
class ZAVIndexOutOfRangeException : public ZAVException {
public:
    explicit ZAVIndexOutOfRangeException(const std::string& message = "Index was outside the bounds of the array.")
        : ZAVException(message) {}
    const char* Kind() const noexcept override { return "IndexOutOfRange"; }
};

/// An argument that an operation cannot take (a negative count, a range past the end).
class ZAVArgumentException : public ZAVException {
public:
    explicit ZAVArgumentException(const std::string& message) : ZAVException(message) {}
    const char* Kind() const noexcept override { return "Argument"; }
};

/// A value outside the range an operation accepts (a port above 65535).
class ZAVArgumentOutOfRangeException : public ZAVArgumentException {
public:
    explicit ZAVArgumentOutOfRangeException(const std::string& message) : ZAVArgumentException(message) {}
    const char* Kind() const noexcept override { return "ArgumentOutOfRange"; }
};

/// A text that does not have the form asked for (a port text that is not a number).
class ZAVFormatException : public ZAVException {
public:
    explicit ZAVFormatException(const std::string& message) : ZAVException(message) {}
    const char* Kind() const noexcept override { return "Format"; }
};

/// A number too large or too small for its type.
class ZAVOverflowException : public ZAVException {
public:
    explicit ZAVOverflowException(const std::string& message) : ZAVException(message) {}
    const char* Kind() const noexcept override { return "Overflow"; }
};

/// An operation that the object's state does not allow (a disposed listener, a closed socket).
class ZAVInvalidOperationException : public ZAVException {
public:
    explicit ZAVInvalidOperationException(const std::string& message) : ZAVException(message) {}
    const char* Kind() const noexcept override { return "InvalidOperation"; }
};

/// A file or folder that cannot be created, opened or written.
class ZAVIOException : public ZAVException {
public:
    explicit ZAVIOException(const std::string& message) : ZAVException(message) {}
    const char* Kind() const noexcept override { return "IO"; }
};

/// Describes any caught failure as its kind and its message, for log and console lines.
inline std::string DescribeException(const std::exception& e) {
    if (auto* z = dynamic_cast<const ZAVException*>(&e)) {
        return std::string(z->Kind()) + ": " + z->what();
    }
    return std::string("Failure: ") + e.what();
}

} // namespace zav
