#pragma once

#include "ZAVExceptions.h"

#include <string>

namespace zav {

/// Socket errors by the fixed names that log lines use.
enum class ZAVSocketError : int {
    Success = 0,
    ConnectionReset,
    ConnectionAborted,
    ConnectionRefused,
    Shutdown,
    Disconnecting,
    NotConnected,
    TimedOut,
    HostUnreachable,
    HostDown,
    NetworkUnreachable,
    NetworkDown,
    NetworkReset,
    AccessDenied,
    ProtocolOption,
    MessageSize,
    NoBufferSpaceAvailable,
    OperationAborted,
    SocketError,
};

/// "Success", "ConnectionReset", ..., "OperationAborted", "SocketError".
const char* ZAVSocketErrorName(ZAVSocketError error) noexcept;

/// The name-bearing error of an operating-system error code (0 is Success).
ZAVSocketError ZAVSocketErrorFromErrno(int code) noexcept;

/// A socket call that failed while it was being made (bind, listen, an option, an address).
class ZAVSocketException : public ZAVException {
public:
    ZAVSocketException(const std::string& message, int code)
        : ZAVException(message), Code(code), Error(ZAVSocketErrorFromErrno(code)) {}
    const char* Kind() const noexcept override { return "SocketException"; }

    /// The operating system's error code.
    int Code;
    ZAVSocketError Error;
};

} // namespace zav
