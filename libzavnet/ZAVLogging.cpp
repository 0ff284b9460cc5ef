#include "ZAVLogging.h"

// Placeholder until the writer thread lands: lines are dropped.
namespace zav {

void ZAVLogging::Write(std::string_view, std::string_view) noexcept {}
void ZAVLogging::SetFilename(const std::string&) {}
void ZAVLogging::SetDefaultLogFilename() noexcept {}
std::string ZAVLogging::GetProcessNameAndId() { return {}; }
bool ZAVLogging::Flush(std::chrono::milliseconds) noexcept { return true; }

} // namespace zav
