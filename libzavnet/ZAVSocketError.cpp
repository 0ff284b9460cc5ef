/*
 * Turns operating-system error codes into a small set of socket errors, and those into the fixed
 * words that log lines carry. The two steps are separate, stateless lookups: ZAVSocketException
 * runs the first on its code, and the pool's ErrorMessage runs the second, so ECONNRESET ends up
 * as "Socket Pool Error: ConnectionReset,0" when nothing was sent.
 */
#include "ZAVSocketError.h"

#include <cerrno>

namespace zav {

// Returns string literals, so the caller frees nothing and the result is never null, which
// ErrorMessage needs when it appends it to a std::string.
const char* ZAVSocketErrorName(ZAVSocketError error) noexcept {
    switch (error) {
    case ZAVSocketError::Success:
        return "Success";
    case ZAVSocketError::ConnectionReset:
        return "ConnectionReset";
    case ZAVSocketError::ConnectionAborted:
        return "ConnectionAborted";
    case ZAVSocketError::ConnectionRefused:
        return "ConnectionRefused";
    case ZAVSocketError::Shutdown:
        return "Shutdown";
    case ZAVSocketError::Disconnecting:
        return "Disconnecting";
    case ZAVSocketError::NotConnected:
        return "NotConnected";
    case ZAVSocketError::TimedOut:
        return "TimedOut";
    case ZAVSocketError::HostUnreachable:
        return "HostUnreachable";
    case ZAVSocketError::HostDown:
        return "HostDown";
    case ZAVSocketError::NetworkUnreachable:
        return "NetworkUnreachable";
    case ZAVSocketError::NetworkDown:
        return "NetworkDown";
    case ZAVSocketError::NetworkReset:
        return "NetworkReset";
    case ZAVSocketError::AccessDenied:
        return "AccessDenied";
    case ZAVSocketError::ProtocolOption:
        return "ProtocolOption";
    case ZAVSocketError::MessageSize:
        return "MessageSize";
    case ZAVSocketError::NoBufferSpaceAvailable:
        return "NoBufferSpaceAvailable";
    case ZAVSocketError::OperationAborted:
        return "OperationAborted";
    // Leaves the switch for the shared return below, which also names a value outside the
    // enumerators. With no default label, a compiler can warn when a new enumerator has no case.
    case ZAVSocketError::SocketError:
        break;
    }
    return "SocketError";
}

// Many codes may share one result, so the number can't be recovered from it; ZAVSocketException
// keeps Code beside Error for that reason. No code yields OperationAborted here.
ZAVSocketError ZAVSocketErrorFromErrno(int code) noexcept {
    switch (code) {
    case 0:
        return ZAVSocketError::Success;
    case ECONNRESET:
        return ZAVSocketError::ConnectionReset;
    case ECONNABORTED:
        return ZAVSocketError::ConnectionAborted;
    case ECONNREFUSED:
        return ZAVSocketError::ConnectionRefused;
    // EPIPE gives Shutdown, while the similarly named ESHUTDOWN gives Disconnecting.
    case EPIPE:
        return ZAVSocketError::Shutdown;
    case ESHUTDOWN:
        return ZAVSocketError::Disconnecting;
    case ENOTCONN:
        return ZAVSocketError::NotConnected;
    case ETIMEDOUT:
        return ZAVSocketError::TimedOut;
    case EHOSTUNREACH:
        return ZAVSocketError::HostUnreachable;
    case EHOSTDOWN:
        return ZAVSocketError::HostDown;
    case ENETUNREACH:
        return ZAVSocketError::NetworkUnreachable;
    case ENETDOWN:
        return ZAVSocketError::NetworkDown;
    case ENETRESET:
        return ZAVSocketError::NetworkReset;
    case EACCES:
    case EPERM:
        return ZAVSocketError::AccessDenied;
    case ENOPROTOOPT:
        return ZAVSocketError::ProtocolOption;
    case EMSGSIZE:
        return ZAVSocketError::MessageSize;
    case ENOBUFS:
        return ZAVSocketError::NoBufferSpaceAvailable;
    // Any code not listed, EINVAL for example, still counts as a failure and never as Success.
    default:
        return ZAVSocketError::SocketError;
    }
}

} // namespace zav
