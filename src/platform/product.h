// The program's name, version and the system it was built for, as it reports them: `--version` and
// the "User-Agent" of its requests.
#pragma once

#include <string_view>

namespace kelto::platform {

inline constexpr std::string_view kProgram = "kelto";
inline constexpr std::string_view kVersion = "0.1.0-backend-credits-20261024.1";

#if defined(_WIN32)
inline constexpr std::string_view kSystem = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kSystem = "macos";
#elif defined(__linux__)
inline constexpr std::string_view kSystem = "linux";
#else
inline constexpr std::string_view kSystem = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArchitecture = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArchitecture = "x86";
#elif defined(__arm__)
inline constexpr std::string_view kArchitecture = "arm";
#else
inline constexpr std::string_view kArchitecture = "unknown";
#endif

}  // namespace kelto::platform
